// Diagnostic tables of a BY group's subject structure (hidden option REOBSINFO):
// REParameters, one row per RANDOM level with its first subject values, and
// REObsInfo, one row per subject (at most 20 a level) with its observation numbers.
#include <cstring>

#include "module/module.h"
#include "numeric/numeric.h"
#include "proc/likelihood/vt_likelihood.h"
#include "proc/parse/vt_parse.h"

namespace {

// The limit is shared by measure and by the row loops of both tables: the widths are summed over
// the same subjects that are later written, so the two must change together.
constexpr int kShown = 20;        // subjects listed per level
constexpr int kField = 40;        // formatting buffer of one value

// The texts of one value as the tables show them, clipped to the formatting buffer.
int value_text(const SubjectRecord *s, char *buf) {
    int n = host_format(buf, kField, "%*s", s->value_text_len, s->value_text ? s->value_text : "");
    // The result is held to 0..39, so a caller may copy that many bytes from buf: a negative
    // return counts as an empty text, and a value of 45 characters counts as 39.
    return n < kField - 1 ? (n < 0 ? 0 : n) : kField - 1;
}

int number_text(int value, char *buf) {
    int n = host_format(buf, kField, "%d", value);
    return n < kField - 1 ? (n < 0 ? 0 : n) : kField - 1;
}

// The name comes with its length in len; a level without a subject variable gives length 0, which
// leaves its Subject cell blank.
const char *subject_name(const RandomLevel *lv, int *len) {
    *len = lv->subject_var ? lv->subject_var->name_len : 0;
    return lv->subject_var ? lv->subject_var->name : "";
}

// The initial values are minimum widths, since measure only ever raises them; the three-byte "..."
// marks rely on this to fit.
struct Widths {
    int subject = 8;      // Subject columns
    int values = 10;      // REParameters Values
    int obs_values = 8;   // REObsInfo Values
    int indices = 10;     // REObsInfo Indices
};

// Column widths are fixed before the first row, so this pass formats the values with the same
// functions as the row loops and takes the widest result over the levels.
Widths measure(const ProcContext *ctx) {
    Widths w;
    char buf[kField];
    for (int li = 0; li < ctx->n_random; ++li) {
        const RandomLevel *lv = ctx->levels[li];
        int len;
        subject_name(lv, &len);
        if (len > w.subject) w.subject = len;
        int listed = 0, sum = 0;
        for (const SubjectRecord *s = lv->subjects; s; s = s->next) {
            const int v = value_text(s, buf);
            // A listed value takes its clipped length and one blank: 1, 2 and 10 need 2 + 2 + 3 =
            // 7, which leaves the column at its minimum of 10.
            if (listed < kShown) sum += v + 1;
            ++listed;
            // This maximum and the one for the indices run over all subjects, also those past the
            // listing limit, so a column can be wider than its listed rows need.
            if (v > w.obs_values) w.obs_values = v;
            int ind = 0;
            // Observation numbers 3, 12 and 105 need 2 + 3 + 4 = 9 characters with their blanks.
            for (int k = 0; k < s->n_obs; ++k) ind += number_text(s->obs[k], buf) + 1;
            if (ind > w.indices) w.indices = ind;
        }
        // Room for the "..." that ends a shortened list.
        if (lv->n_subjects > kShown) sum += 4;
        if (sum > w.values) w.values = sum;
    }
    return w;
}

// A character column bound to a cell, with the output system's width properties.
void text_column(ModTableWriter &t, const char *name, char *cell, int width, const char *min_key, const char *max_key,
                 int min_value, int max_value) {
    // The array stays unset without a min_key; the count of 0 passed below then goes with it.
    OutputAttr widths[4];
    if (min_key) {
        widths[0] = mod_attr_text(kOutKeyProperty, host_make_string(min_key, std::strlen(min_key)));
        widths[1] = mod_attr_int(kOutKeyValue, min_value);
        widths[2] = mod_attr_text(kOutKeyProperty, host_make_string(max_key, std::strlen(max_key)));
        widths[3] = mod_attr_int(kOutKeyValue, max_value);
    }
    mod_table_column(t, {.type = kOutTypeFixedText, .name = name, .storage = cell, .width = width,
                         .more = widths, .more_count = min_key ? 4 : 0});
}

// Appends text to a blank-filled cell of the given width; false once it is full.
void append(char *cell, int width, int *at, const char *text, int len) {
    // Text is cut to the room left: with width 10 and 8 bytes used, a text of 5 adds 2 bytes, and
    // a full cell takes nothing.
    if (*at + len > width) len = width - *at;
    if (len <= 0) return;
    std::memcpy(cell + *at, text, static_cast<size_t>(len));
    *at += len;
}

// Owns the buffers the table columns are bound to. Both callers declare it before the table
// writer, so the pool is released after the writer is gone, on early returns too.
struct Cells {
    HostMemory *pool = nullptr;
    char *subject = nullptr, *values = nullptr, *indices = nullptr;
    // On false some buffers may be null and none may be used; the destructor still releases a pool
    // that was created.
    bool make(int ws, int wv, int wi) {
        pool = host_pool_create(0, 1024, 4096);
        if (!pool) return false;
        subject = static_cast<char *>(mod_alloc(pool, static_cast<size_t>(ws) + 200, kMemRecord));
        values = static_cast<char *>(mod_alloc(pool, static_cast<size_t>(wv) + 200, kMemRecord));
        indices = static_cast<char *>(mod_alloc(pool, static_cast<size_t>(wi) + 200, kMemRecord));
        return subject && values && indices;
    }
    ~Cells() {
        if (pool) host_pool_destroy(pool);
    }
};

void blank(char *cell, int width) { std::memset(cell, ' ', static_cast<size_t>(width)); }

void put_name(char *cell, int width, const RandomLevel *lv) {
    int len;
    const char *name = subject_name(lv, &len);
    blank(cell, width);
    int at = 0;
    append(cell, width, &at, name, len);
}

}  // namespace

void vt_reparameters_table(ProcContext *ctx) {
    if (!ctx->reobsinfo || ctx->n_random <= 0 || !ctx->levels) return;
    const Widths w = measure(ctx);
    Cells cells;
    // This table has no Indices column, hence the width of 0.
    if (!cells.make(w.subject, w.values, 0)) {
        host_message(kVtMsgs, kVtMsgResultsNoMemory);
        return;
    }
    // The first level alone decides whether the Values column exists, because the columns are
    // declared once for all levels.
    const bool with_values = ctx->levels[0]->subjects != nullptr;
    ModTableWriter t = vt_table_writer(ctx);
    // The column is bound to this variable's address, so it is set before each row and must live
    // until the table is finished.
    double nsub = 0;
    if (mod_table_create(t, {.name = "REParameters", .label = kHostLabelReSubjects, .create_option = true})) {
        text_column(t, "Subject", cells.subject, w.subject, "minsw", "maxsw", 8, w.subject);
        mod_table_column(t, {kOutTypeDouble, "NSub", &nsub});
        if (with_values) text_column(t, "Values", cells.values, w.values, nullptr, nullptr, 0, 0);
        mod_table_columns_end(t);
        mod_table_template(t, "Quen.VTR.REParameters");
        char buf[kField];
        for (int li = 0; li < ctx->n_random; ++li) {
            const RandomLevel *lv = ctx->levels[li];
            if (!lv->subjects) continue;
            // The cell is reused from level to level; without blanking, a shorter list would keep
            // the tail of the previous one.
            blank(cells.values, w.values);
            int at = 0, listed = 0;
            for (const SubjectRecord *s = lv->subjects; s && listed < kShown; s = s->next, ++listed) {
                // value_text runs as an argument, so buf is filled before append copies from it.
                append(cells.values, w.values, &at, buf, value_text(s, buf));
                append(cells.values, w.values, &at, " ", 1);
            }
            if (lv->n_subjects > kShown) append(cells.values, w.values, &at, "...", 3);
            put_name(cells.subject, w.subject, lv);
            nsub = lv->n_subjects;
            mod_table_row(t);
        }
        mod_table_finish(t);
    }
    // Called outside the block above, so the observation table is still tried when this one could
    // not be created.
    vt_reobsinfo_table(ctx);
}

void vt_reobsinfo_table(ProcContext *ctx) {
    if (!ctx->reobsinfo || ctx->n_random <= 0 || !ctx->levels) return;
    const Widths w = measure(ctx);
    Cells cells;
    if (!cells.make(w.subject, w.obs_values, w.indices)) {
        host_message(kVtMsgs, kVtMsgResultsNoMemory);
        return;
    }
    ModTableWriter t = vt_table_writer(ctx);
    if (!mod_table_create(t, {.name = "REObsInfo", .label = kHostLabelReObsInfo, .create_option = true})) return;
    double nobs = 0;
    text_column(t, "Subject", cells.subject, w.subject, "minsw", "maxsw", 8, w.subject);
    text_column(t, "Values", cells.values, w.obs_values, "minvw", "maxvw", 8, w.obs_values);
    mod_table_column(t, {kOutTypeDouble, "NObs", &nobs});
    text_column(t, "Indices", cells.indices, w.indices, nullptr, nullptr, 0, 0);
    mod_table_columns_end(t);
    mod_table_template(t, "Quen.VTR.REObsInfo");
    char buf[kField];
    for (int li = 0; li < ctx->n_random; ++li) {
        const RandomLevel *lv = ctx->levels[li];
        // Set once per level: the subject rows below blank only the other two cells, so the name
        // repeats on each of them.
        put_name(cells.subject, w.subject, lv);
        int listed = 0;
        for (const SubjectRecord *s = lv->subjects; s && listed < kShown; s = s->next, ++listed) {
            blank(cells.values, w.obs_values);
            blank(cells.indices, w.indices);
            int at = 0;
            append(cells.values, w.obs_values, &at, buf, value_text(s, buf));
            // The position restarts because the numbers go into a different cell.
            at = 0;
            for (int k = 0; k < s->n_obs; ++k) {
                append(cells.indices, w.indices, &at, buf, number_text(s->obs[k], buf));
                append(cells.indices, w.indices, &at, " ", 1);
            }
            nobs = s->n_obs;
            mod_table_row(t);
        }
        // A level of 25 subjects gives 20 rows and one closing row of "...", whose NObs is set to
        // missing so that it does not repeat the count of the last listed subject.
        if (lv->n_subjects > kShown) {
            blank(cells.values, w.obs_values);
            blank(cells.indices, w.indices);
            std::memcpy(cells.values, "...", 3);
            std::memcpy(cells.indices, "...", 3);
            nobs = num_missing;
            mod_table_row(t);
        }
    }
    mod_table_finish(t);
}
