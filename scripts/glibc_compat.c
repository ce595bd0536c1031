/* Functions that ggml binaries built against a newer C and C++ library ask for and an
 * older installed one lacks:
 *  - strtol, strtoul and strtoull with the C23 rules (a "0b"/"0B" prefix for base 2
 *    and base 0);
 *  - std::ios_base_library_init(), which newer C++ libraries export so that a binary
 *    using the standard streams links only against one that sets them up itself. */
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>

/* When the subject sequence of nptr is a binary number with a "0b" prefix that base
 * allows, returns 1 and its value (saturated, *overflow set past ULLONG_MAX), sign and
 * end; otherwise returns 0 and the caller uses the C library's own conversion. */
static int binary_subject(const char *nptr, int base, unsigned long long *value, int *negative,
                          int *overflow, const char **end) {
    const char *p = nptr;
    while (isspace((unsigned char)*p)) p++;
    *negative = 0;
    if (*p == '+' || *p == '-') *negative = *p++ == '-';
    if (!((base == 0 || base == 2) && p[0] == '0' && (p[1] == 'b' || p[1] == 'B') &&
          (p[2] == '0' || p[2] == '1')))
        return 0;
    unsigned long long v = 0;
    *overflow = 0;
    for (p += 2; *p == '0' || *p == '1'; p++) {
        if (v > ULLONG_MAX >> 1) *overflow = 1;
        v = (v << 1) | (unsigned long long)(*p - '0');
    }
    *value = *overflow ? ULLONG_MAX : v;
    *end = p;
    return 1;
}

long __isoc23_strtol(const char *nptr, char **endptr, int base) {
    unsigned long long v;
    int negative, overflow;
    const char *end;
    if (!binary_subject(nptr, base, &v, &negative, &overflow, &end))
        return strtol(nptr, endptr, base);
    if (endptr) *endptr = (char *)end;
    if (negative) {
        if (overflow || v > (unsigned long long)LONG_MAX + 1) {
            errno = ERANGE;
            return LONG_MIN;
        }
        return v == (unsigned long long)LONG_MAX + 1 ? LONG_MIN : -(long)v;
    }
    if (overflow || v > (unsigned long long)LONG_MAX) {
        errno = ERANGE;
        return LONG_MAX;
    }
    return (long)v;
}

unsigned long long __isoc23_strtoull(const char *nptr, char **endptr, int base) {
    unsigned long long v;
    int negative, overflow;
    const char *end;
    if (!binary_subject(nptr, base, &v, &negative, &overflow, &end))
        return strtoull(nptr, endptr, base);
    if (endptr) *endptr = (char *)end;
    if (overflow) {
        errno = ERANGE;
        return ULLONG_MAX;
    }
    return negative ? -v : v;
}

unsigned long __isoc23_strtoul(const char *nptr, char **endptr, int base) {
    unsigned long long v;
    int negative, overflow;
    const char *end;
    if (!binary_subject(nptr, base, &v, &negative, &overflow, &end))
        return strtoul(nptr, endptr, base);
    if (endptr) *endptr = (char *)end;
    if (overflow || v > ULONG_MAX) {
        errno = ERANGE;
        return ULONG_MAX;
    }
    return negative ? -(unsigned long)v : (unsigned long)v;
}

/* std::ios_base_library_init(): only referenced, never called, by the binaries that
 * need it. */
void _ZSt21ios_base_library_initv(void) {}
