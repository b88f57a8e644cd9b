// The matrix print utility: a matrix or vector of doubles on the line-mode print
// output, with a centred title, column labels, row labels, labels behind the rows,
// and the columns split into blocks that fit the line.
#pragma once

#include <cstdint>

struct MatrixPrint;
struct MatrixLayout;
typedef double (*MatrixElementFn)(MatrixPrint *record, int i, int j);
typedef void (*MatrixCellFn)(MatrixPrint *record, int i, int j, int width);
typedef void (*MatrixLabelFn)(MatrixPrint *record, int k, int width);
typedef void (*MatrixTitleFn)(const char *title);

// One print request, built zero-filled by the caller; a zero field takes its default.
struct MatrixPrint {
    // The matrix.
    int rows, columns;
    const double *values;
    int shape;                     // a character: r, c, d, l, t, s, u (0 = r)
    int ld;                        // 0: columns, or rows for shape c
    MatrixElementFn element;       // NULL: zpmval
    // Labels: texts of the given width, stride bytes apart, or a callback.
    const char *row_labels;
    int row_label_width, row_label_stride;
    MatrixLabelFn row_label_fn;
    const char *column_labels;
    int column_label_width, column_label_stride;
    MatrixLabelFn column_label_fn;
    const char *corner;            // above the row labels
    const char *right_labels;      // behind the rows
    int right_label_width, right_label_stride;
    // The title.
    const char *title;
    MatrixTitleFn title_fn;        // NULL: the title's pieces centred
    int title_lines;
    // Layout and number formats (mod_matrix_print_options sets them from a text).
    char layout;                   // q, b, e, c, p or f
    uint8_t flag_a, flag_h, flag_s, flag_u;
    int width;                     // 0: automatic (8 to 12); otherwise |width| capped at 32
    int gap;                       // 0: 2; negative: 0
    int extra_limit;               // 0: 4; negative: 0
    int group;                     // a blank line after every that many rows; 0: none
    const int *decimals;           // NULL: chosen by the engine
    MatrixCellFn cell;             // NULL: the engine formats the numbers
    // Written by the engine.
    int centre_column, total_width;   // written back for the first block
    MatrixLayout *layout_link;        // the engine's resolved layout while it runs
};

// The engine's layout for one call (letters as the layout rules name them).
struct MatrixLayout {
    MatrixPrint resolved;          // the record with every default applied
    int c0, c1;                    // the current block's columns [c0, c1)
    int label_column;              // L: width of the row-label column
    int column_width;              // w: field plus spacing, extra spacing included
    int field;                     // f: width of a number field
    int pad;                       // p = w - f
    int right;                     // r: width of the labels behind the rows
    int gap, extra;                // g, e: spacing between columns, extra spacing
    char rule;                     // the rule character under the column labels
};

// A title cut into at most kSplitPieces pieces, kept in the session between the split
// and the print of the same text.
inline constexpr int kSplitPieces = 10;
struct SplitCache {
    int32_t count;                 // pieces cached
    int16_t start[kSplitPieces];   // each piece's offset in the text
    int16_t length[kSplitPieces];  // and its length
};

int mod_matrix_print(const double *values, int rows, int columns, int ld, const char *options, int width,
                     const int *decimals, const char *row_labels, int row_label_width, int row_label_stride,
                     const char *column_labels, int column_label_width, int column_label_stride, const char *corner,
                     const char *title, const char *right_labels, int right_label_width, int right_label_stride);
int mod_matrix_print_engine(MatrixPrint *record);
// Shape, layout letter and flags from an option text (first character the shape).
void mod_matrix_print_options(MatrixPrint *record, const char *options);
double zpmval(MatrixPrint *record, int i, int j);
void mod_print_row_label(MatrixPrint *record, int i, int width);
void mod_print_column_label(MatrixPrint *record, int j, int width);
void mod_print_header(MatrixPrint *record);
int mod_center_column(int width);
int mod_format_pvalue(double value, int width, int decimals, char *buffer);
int mod_split_text_cache(uint32_t flags, const char *text);
void mod_print_split_cache(const char *text);
int mod_print_split_centered(const char *text);
int mod_find_char_in_set(const char *text, int length, const char *set, int set_length, int fallback);
int mod_char_index(const char *text, int length, int character);
int mod_max_trimmed_width(const char *first, int width, int stride, int count);
