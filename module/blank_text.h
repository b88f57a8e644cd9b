// Blank-padded texts: measure, compare, copy, join and justify fixed fields; the
// null-safe text routines, byte and 16-bit-unit memory routines.
// A field width w >= 0 is exactly w bytes padded with blanks; w < 0 is a |w|-byte
// field holding at most -w-1 characters and a NUL.
#pragma once

#include <cstdint>

uint64_t num_text_length(const char *text, uint64_t length);
int64_t num_text_compare(const char *a, uint64_t la, const char *b, uint64_t lb);
int64_t mod_compare_padded(const char *a, int la, const char *b, int lb, int64_t word);
int mod_copy_field(const char *text, int length, char *field, int width);
void mod_copy_padded(const char *text, int length, char *field, int field_length);
// Pieces follow as n pairs (const char *text, int length); a negative separator writes none.
int mod_join_fields(char *field, int width, int separator, int n, ...);
void mod_justify_field(char *field, int width, int mode, int *out_length, int *out_start);
int mod_find_bytes(const char *data, int length, const char *pattern, int pattern_length);
int mod_all_bytes_equal(int value, const void *buffer, int count);

int mod_strlen_safe(const char *text);
int mod_wcslen_safe(const char16_t *text);
void mod_strcpy_safe(const char *source, char *destination);
void mod_wcscpy_safe(const char16_t *source, char16_t *destination);

inline int mod_max_int(int a, int b) { return a > b ? a : b; }
inline int mod_min_int(int a, int b) { return a < b ? a : b; }
void mod_bytes_upcase(void *buffer, uint64_t count);
void mod_bytes_lowcase(void *buffer, uint64_t count);
int mod_bytes_all_equal(int value, const void *buffer, uint64_t count);
int mod_u16_all_equal(int value, const void *buffer, uint64_t count);
void mod_bytes_fill(void *buffer, int value, uint64_t count);
void mod_u16_fill(void *buffer, int value, uint64_t count);
int mod_bytes_compare(const void *a, const void *b, uint64_t count);
int mod_u16_compare(const void *a, const void *b, uint64_t count);
void mod_bytes_copy(const void *source, void *destination, uint64_t count);
void mod_bytes_move(const void *source, void *destination, uint64_t count);
int64_t mod_bytes_find(const void *data, uint64_t count, int value);
int64_t mod_bytes_span(const void *data, uint64_t count, int value);
int64_t mod_u16_span(const void *data, uint64_t count, int value);
int mod_any_missing(const double *values, uint64_t count);
