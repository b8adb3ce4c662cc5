// Formatting of message texts that may come from a package's language file.
#include "extract/extract.h"

#include <cstdio>
#include <cstring>

namespace {

// The system C library's formatter: the stub carries no formatter of its own.
// It may leave a cut text unterminated.
template <typename T>
void FormatOne(char* out, size_t size, const char* spec, T value) {
    // The count passed is size - 1, so the last byte is always free for the terminator. When the
    // text is cut, _snprintf returns a negative count and the terminator goes at size - 1; with
    // size 8 and a 10-character result, out[7] becomes 0.
    int count = _snprintf(out, size - 1, spec, value);
    out[count < 0 ? size - 1 : size_t(count)] = 0;
}

bool IsFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsFloatConversion(char c) { return c == 'f' || c == 'F' || c == 'e' || c == 'E' || c == 'g' || c == 'G'; }

// Steps over at most three digits: a longer width or precision is no
// conversion of ours.
const char* SkipDigits(const char* p, bool& valid) {
    // For example, "%1234s" has four width digits, so it is marked invalid and copied literally.
    int count = 0;
    while (IsDigit(*p)) {
        ++p;
        if (++count > 3) valid = false;
    }
    return p;
}

}  // namespace

void FormatPackageText(char* out, int size, const char* format, const char* const* strings, int stringCount,
                       const double* numbers, int numberCount) {
    if (size <= 0) return;
    int length = 0;
    // The lambda stops at the text's end, at `count`, or when only the terminator's byte is left
    // in `out`.
    auto append = [&](const char* text, size_t count) {
        while (count-- > 0 && *text && length < size - 1) out[length++] = *text++;
    };
    int nextString = 0;
    int nextNumber = 0;
    const char* p = format;
    while (*p && length < size - 1) {
        if (*p != '%') {
            out[length++] = *p++;
            continue;
        }
        if (p[1] == '%') {
            out[length++] = '%';
            p += 2;
            continue;
        }
        // A spec is read as flags, a width, an optional precision, one optional 'l', and then the
        // conversion. A '%' at the very end of the format has no conversion to take.
        const char* start = p++;
        bool valid = true;
        while (IsFlag(*p)) ++p;
        p = SkipDigits(p, valid);
        if (*p == '.') p = SkipDigits(p + 1, valid);
        bool isLong = *p == 'l';
        if (isLong) ++p;
        char conversion = *p;
        if (conversion) ++p;
        char spec[24];
        size_t specLength = size_t(p - start);
        char piece[ScratchTextSize];
        piece[0] = 0;
        // A spec of 24 characters or more would not fit `spec`, so it is copied as it stands.
        if (valid && specLength < sizeof spec) {
            memcpy(spec, start, specLength);
            spec[specLength] = 0;
            // "%ls" takes no argument, because it would read the string as wide characters.
            if (conversion == 's' && !isLong && nextString < stringCount) {
                FormatOne(piece, sizeof piece, spec, strings[nextString++]);
                append(piece, sizeof piece);
                continue;
            }
            // 'l' is accepted before a float conversion: "%.1lf" with 1.5 gives "1.5".
            if (IsFloatConversion(conversion) && nextNumber < numberCount) {
                FormatOne(piece, sizeof piece, spec, numbers[nextNumber++]);
                append(piece, sizeof piece);
                continue;
            }
        }
        // Examples are "%d", or a third "%s" when only two strings were given.
        append(start, specLength);
    }
    out[length] = 0;
}
