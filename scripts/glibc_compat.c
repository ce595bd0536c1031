/* strtol with the C23 rules (a "0b"/"0B" prefix for base 2 and base 0), for ggml
 * binaries built against a C library newer than the one installed. */
#include <ctype.h>
#include <stdlib.h>

long __isoc23_strtol(const char *nptr, char **endptr, int base) {
    const char *p = nptr;
    while (isspace((unsigned char)*p)) p++;
    const char *q = p;
    if (*q == '+' || *q == '-') q++;
    if ((base == 0 || base == 2) && q[0] == '0' && (q[1] == 'b' || q[1] == 'B') &&
        (q[2] == '0' || q[2] == '1')) {
        char *end;
        long v = strtol(q + 2, &end, 2);
        if (*p == '-') v = -v;
        if (endptr) *endptr = end;
        return v;
    }
    return strtol(nptr, endptr, base);
}
