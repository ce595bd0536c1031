// Detection of a model file's kind from the magic and the first header words.
#pragma once

#include <string>

#include "support/file_format.h"

// Decides the kind of model file `path` names. For GGUF files `meta` (may be NULL)
// receives the trained context length and the container version.
FileFormat check_file_format(const std::string &path, FileFormatExtraMeta *meta);

// Whether `path` may be opened for reading: true for a regular file, and for a path that
// names nothing (opening it then fails and says so). False, after the message
// "<who>: '<path>' is not a regular file" on standard error, for a FIFO, a device, a socket
// or a directory: opening a FIFO waits for a writer for ever, and a device can read without end.
bool openable_as_file(const std::string &path, const char *who);
