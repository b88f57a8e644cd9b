// Texts of the host's message files as labels and fixed fields, the session's text
// store, the module's internal-error report, the VARDEF divisor and debug-word lookup.
#pragma once

#include "module/output_records.h"

// Splits entry (catalogue, number) into count slots of the signed width; NULL when no
// store block could be had.
char *zmsgtxa(int catalogue, int number, char *buffer, int width, int count);
// Mode 0 empties the store, -1 (size) creates it, -2 releases it; any other first
// argument is a catalogue followed by (number, buffer or NULL, width).
char *zmsgsav(int mode_or_catalogue, ...);
int mod_internal_error(MessageObject *object, const char16_t *fmt, ...);
double mod_vardef_divisor(const char *keyword, double a, double b, double c);
int mod_option_word_value(const char *word);
