/* The shared library is made of the internal archives; this unit only gives it a source. */
