// BY groups and positions: the BY variables, the runs of equal values (checked for their
// order), reading observation by observation inside a group, pointing at a noted
// observation, and matching a secondary data set to the current group.
#include "host/data/data_internal.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// Steps through a data set one BY group at a time and reads its observations inside the current
// group. hd_var_list_op sets the BY variables, hd_ds_next_by_group finds the runs on first use and
// moves group_begin and group_end, and hd_ds_read_next advances pos between those bounds. Rows are
// counted from 0, group_end is exclusive, and a group or cur_row of -1 means none yet. After this
// reset the bounds span the whole data set, so it can also be read without stepping through
// groups.
void hd_reset_position(HostDataSet *ds) {
    ds->group = -1;
    ds->group_begin = 0;
    ds->group_end = ds->nrows;
    ds->pos = 0;
    ds->cur_row = -1;
    ds->head.obs_counter = 0;
    ds->head.flags &= ~kDsErrorOrEnd;
}

namespace {

// Splits the data set into runs of equal BY values, checking their order.
int compute_groups(HostDataSet *ds) {
    // group_starts gets the first row of each run plus a closing nrows. Values A A B B B give 0,
    // 2, 5: two groups, rows 0-1 and 2-4. Without BY variables no row differs from the one before,
    // so all rows form one group; an empty data set gives just 0 and no group.
    ds->group_starts.clear();
    if (ds->nrows > 0) ds->group_starts.push_back(0);
    for (int64_t r = 1; r < ds->nrows; r++) {
        int cmp = 0;
        size_t at = 0;
        for (; at < ds->by_cols.size(); at++) {
            const HdColumn *col = ds->cols[static_cast<size_t>(ds->by_cols[at])].get();
            cmp = hd_compare_cell(col, r - 1, col, r);
            // The first BY variable that differs decides, and at keeps its index for the direction
            // test and the message.
            if (cmp) break;
        }
        if (!cmp) continue;
        const bool descending = ds->by_descending[at];
        // With NOTSORTED a step in the wrong direction simply starts a new run, so the same value
        // can appear in several groups.
        if ((descending ? cmp < 0 : cmp > 0) && !ds->notsorted) {
            HdReportPlace place(ds);
            hd_report(kDataSeverityError, kMsgNotSorted,
                      "Data set %s is not sorted by the BY variables: observation %lld has a %s "
                      "value of %s%s than observation %lld. Sort the data or use NOTSORTED.",
                      ds->display.c_str(), static_cast<long long>(r + 1), descending ? "higher" : "lower",
                      ds->cols[static_cast<size_t>(ds->by_cols[at])]->name.c_str(), descending ? " (DESCENDING)" : "",
                      static_cast<long long>(r));
            // No partial list of groups is kept, and by_failed makes later calls for a group
            // return 0 without repeating the message, until hd_var_list_op sets the BY variables
            // again.
            ds->group_starts.clear();
            ds->head.flags |= kDsErrorOrEnd;
            ds->by_failed = true;
            return hd_fail(kHdNotSorted);
        }
        ds->group_starts.push_back(r);
    }
    ds->group_starts.push_back(ds->nrows);
    ds->groups_valid = true;
    return 0;
}

}  // namespace

int hd_var_list_op(HostDataSet *ds, int op, const int32_t *vars, int count) {
    if (!ds || op != kVarListBy || count < 0 || (count > 0 && !vars)) return hd_fail(kHdArgument);
    if (int st = hd_rows_ready(ds)) return st;
    // The new lists are built aside, so a bad variable leaves the earlier BY variables in force.
    std::vector<int> cols;
    std::vector<bool> descending;
    for (int i = 0; i < count; i++) {
        // Variables count from 1 and a negative number means descending: 3, -1 gives columns 2 and
        // 0, the second descending. INT32_MIN has no positive counterpart, and negating it would
        // overflow.
        const int32_t v = vars[i] < 0 && vars[i] != INT32_MIN ? -vars[i] : vars[i];
        if (!hd_valid_var(ds, v)) return hd_fail(kHdArgument);
        if (int st = hd_columns_ready(ds, v - 1)) return st;
        cols.push_back(v - 1);
        descending.push_back(vars[i] < 0);
    }
    ds->by_cols = std::move(cols);
    ds->by_descending = std::move(descending);
    // The old runs belong to the old variables; the next call for a group computes them again.
    ds->groups_valid = false;
    ds->by_failed = false;
    hd_reset_position(ds);
    return 0;
}

// Returns 1 when a group has been entered and 0 at the end or on any failure, so the caller cannot
// tell these apart from the result alone.
int hd_ds_next_by_group(HostDataSet *ds) {
    if (!ds || ds->by_failed) return 0;   // the order error was reported once
    if (hd_rows_ready(ds) != 0) return 0;
    if (!ds->groups_valid) {
        if (compute_groups(ds) != 0) return 0;
        // Nothing can be fitted or summarised: an error, so that the step does not end as a success.
        if (ds->nrows == 0 && ds->group < 0) hd_ds_no_observations(ds);
    }
    // The closing entry in group_starts is not a group of its own.
    const int64_t ngroups = static_cast<int64_t>(ds->group_starts.size()) - 1;
    if (ds->group + 1 >= ngroups) {
        // Parks past the last group with an empty range, so further calls keep returning 0 and
        // reads find nothing until the data set is rewound.
        ds->group = ngroups < 0 ? 0 : ngroups;
        ds->group_begin = ds->group_end = ds->pos = ds->nrows;
        ds->cur_row = -1;
        ds->head.flags |= kDsErrorOrEnd;
        return 0;
    }
    ds->group++;
    ds->group_begin = ds->group_starts[static_cast<size_t>(ds->group)];
    ds->group_end = ds->group_starts[static_cast<size_t>(ds->group) + 1];
    // Reads stay inside the group, and the group inside the data set.
    VT_ASSERT(0 <= ds->group_begin && ds->group_begin <= ds->group_end && ds->group_end <= ds->nrows);
    ds->pos = ds->group_begin;
    // Entering a group selects no observation; hd_ds_read_next must be called first.
    ds->cur_row = -1;
    ds->head.obs_counter = ds->group_begin;
    ds->head.flags &= ~kDsErrorOrEnd;
    return 1;
}

int hd_ds_rewind(HostDataSet *ds, int code) {
    if (!ds) return hd_fail(kHdArgument);
    // Returns to the start of the current group and keeps its bounds, so the group can be read
    // again.
    if (code == kDsRewindGroup) {
        ds->pos = ds->group_begin;
        ds->cur_row = -1;
        ds->head.obs_counter = ds->group_begin;
        ds->head.flags &= ~kDsErrorOrEnd;
        return 0;
    }
    if (code == kDsRewindFile) {
        // Goes back to before the first group. The computed runs stay valid and are not checked
        // again.
        hd_reset_position(ds);
        return 0;
    }
    return hd_fail(kHdArgument);
}

int hd_ds_read_next(ObsCursor *cursor) {
    if (!cursor || !cursor->ds) return hd_fail(kHdArgument);
    HostDataSet *ds = cursor->ds;
    if (int st = hd_rows_ready(ds)) return st;
    if (ds->pos < ds->group_end) {
        ds->cur_row = ds->pos;
        // The note is the row number, held in the data set and overwritten by the next read. A
        // caller who wants to come back to this observation must copy its bytes, which hd_ds_point
        // takes through goto_note.
        ds->note = ds->pos;
        ds->pos++;
        ds->head.obs_counter = ds->pos;
        cursor->current = &ds->note;
        cursor->current_note = &ds->note;
        // pos has already moved on, so this is the number counted from 1: row 4 is observation 5.
        cursor->obs_number = ds->pos;
        cursor->status = 0;
        return 0;
    }
    // The end is not an error: the result is still 0, and the null current tells the caller to
    // stop.
    cursor->current = nullptr;
    cursor->status = 0;
    ds->head.flags |= kDsErrorOrEnd;
    return 0;
}

int hd_ds_point(ObsCursor *cursor) {
    if (!cursor || !cursor->ds || cursor->op != kCursorOpPoint || !cursor->goto_note)
        return hd_fail(kHdArgument);
    HostDataSet *ds = cursor->ds;
    if (int st = hd_rows_ready(ds)) return st;
    int64_t row;
    // Copied bytewise, so the caller's note needs no particular alignment.
    std::memcpy(&row, cursor->goto_note, sizeof row);
    // A note from another group is refused, which keeps reads inside the current one.
    if (row < ds->group_begin || row >= ds->group_end) {
        cursor->status = hd_fail(kHdArgument);
        return cursor->status;
    }
    // Only positions: the next hd_ds_read_next delivers this row, and until then there is no
    // current observation.
    ds->pos = row;
    ds->cur_row = -1;
    ds->head.obs_counter = row;
    ds->head.flags &= ~kDsErrorOrEnd;
    cursor->status = 0;
    return 0;
}

// Checks names and types, not values. Returns 0 when every BY variable of input has a counterpart,
// 1 on an error and 2 when input has no BY variables.
int hd_ds_check_by_vars(HostDataSet *input, HostDataSet *other) {
    if (!input || !other) return 1;
    if (hd_rows_ready(input) != 0 || hd_rows_ready(other) != 0) return 1;
    if (input->by_cols.empty()) return 2;
    HdReportPlace place(other);
    for (int c : input->by_cols) {
        const HdColumn *col = input->cols[static_cast<size_t>(c)].get();
        int oc = hd_find_column(other, col->name.data(), col->name.size());
        if (oc < 0) {
            hd_report(kDataSeverityError, kMsgByMismatch, "BY variable %s is not in data set %s.", col->name.c_str(),
                      other->display.c_str());
            return 1;
        }
        if (other->cols[static_cast<size_t>(oc)]->desc.type != col->desc.type) {
            hd_report(kDataSeverityError, kMsgByMismatch,
                      "BY variable %s is %s in data set %s but %s in data set %s.", col->name.c_str(),
                      col->desc.type == kVarNumeric ? "numeric" : "character", input->display.c_str(),
                      col->desc.type == kVarNumeric ? "character" : "numeric",
                      other->display.c_str());
            return 1;
        }
    }
    return 0;
}

int hd_ds_match_by_group(HostDataSet *input, HostDataSet *sec) {
    if (input && sec && (hd_rows_ready(input) != 0 || hd_rows_ready(sec) != 0)) return 1;
    if (!input || !sec || input->by_cols.empty() || input->group < 0 ||
        input->group_begin >= input->group_end)
        return 1;
    // Columns are paired by name, since the two data sets may hold them in different places.
    // Unlike hd_ds_check_by_vars, a missing or mistyped one gives 1 here without a message.
    std::vector<std::pair<const HdColumn *, const HdColumn *>> keys;
    for (int c : input->by_cols) {
        const HdColumn *col = input->cols[static_cast<size_t>(c)].get();
        int oc = hd_find_column(sec, col->name.data(), col->name.size());
        if (oc < 0 || sec->cols[static_cast<size_t>(oc)]->desc.type != col->desc.type) return 1;
        if (hd_columns_ready(input, c) != 0 || hd_columns_ready(sec, oc) != 0) return 1;
        keys.emplace_back(col, sec->cols[static_cast<size_t>(oc)].get());
    }
    // All rows of the input's group share their BY values, so its first row can stand for the
    // group.
    auto equal = [&](int64_t r) {
        for (auto &k : keys)
            if (hd_compare_cell(k.first, input->group_begin, k.second, r) != 0) return false;
        return true;
    };
    // Searches from the first row each time, so sec need not be sorted, but only the first
    // matching run is used. For sec values A A B C C and current group C, r is 3 and e becomes 5.
    // Without a match sec keeps its position.
    int64_t r = 0;
    while (r < sec->nrows && !equal(r)) r++;
    if (r == sec->nrows) return 1;
    int64_t e = r + 1;
    while (e < sec->nrows && equal(e)) e++;
    // Confines later reads of sec to the matched rows; the 0 marks a group as current and is not
    // an index into group_starts.
    sec->group = 0;
    sec->group_begin = r;
    sec->group_end = e;
    sec->pos = r;
    sec->cur_row = -1;
    sec->head.obs_counter = r;
    sec->head.flags &= ~kDsErrorOrEnd;
    return 0;
}


// Writes the current group's BY values as name=value pairs and returns the length without the
// closing zero. With A=x and B=yy the full text takes 9 bytes, so a size of 8 yields just "A=x"
// and 3.
int hd_ds_by_text(HostDataSet *ds, char *buffer, int size) {
    if (!buffer || size <= 0) return 0;
    buffer[0] = '\0';
    if (!ds || ds->by_cols.empty() || ds->group < 0 || ds->group_begin >= ds->group_end) return 0;
    std::string text;
    for (int c : ds->by_cols) {
        if (hd_columns_ready(ds, c) != 0) break;
        const HdColumn *col = ds->cols[static_cast<size_t>(c)].get();
        // The separating blank belongs to the pair, so the size test below counts it too.
        std::string pair = (text.empty() ? "" : " ") + col->name + "=";
        if (col->desc.type == kVarNumeric) {
            char num[32];
            pair.append(num, hd_format_number(col->num[static_cast<size_t>(ds->group_begin)], num));
        } else {
            size_t len = 0;
            const char *v = hd_chr_value(col, ds->group_begin, &len);
            while (len > 0 && v[len - 1] == ' ') len--;
            pair.append(v, len);
        }
        // A pair that does not fit is left out whole, with those after it.
        if (text.size() + pair.size() + 1 > static_cast<size_t>(size)) break;
        text += pair;
    }
    // The loop keeps the text at least one byte shorter than size, which leaves room for the
    // closing zero.
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}

int64_t hd_ds_rows_hint(const HostDataSet *ds) {
    if (!ds || ds->no_rows) return 0;
    // Exact once the rows are read; before that, the lines still in the text are counted without
    // parsing them.
    if (!ds->rows_pending) return ds->nrows;
    const HdFileText &t = ds->text;
    if (!t.data || ds->rows_at >= t.size) return 0;
    // The walk through the text is what reading the rows begins with: a few milliseconds
    // for a file of a million lines.
    const char *p = t.data + ds->rows_at, *end = t.data + t.size;
    // A last line without a newline still counts: "a\nb" and "a\nb\n" both give 2. The test above
    // ensures at least one byte, so end[-1] exists.
    int64_t lines = end[-1] == '\n' ? 0 : 1;
    while (const void *nl = std::memchr(p, '\n', size_t(end - p))) {
        lines++;
        p = static_cast<const char *>(nl) + 1;
    }
    return lines;
}

bool hd_ds_no_observations(HostDataSet *ds) {
    // While rows are still pending the count is not known, so the answer is false unless no_rows
    // is set.
    if (!ds || !(ds->no_rows || (!ds->rows_pending && ds->nrows == 0))) return false;
    // The message appears once per data set, but every call still returns true.
    if (!ds->empty_reported) {
        ds->empty_reported = true;
        HdReportPlace place(ds);
        hd_report(kDataSeverityError, kMsgNoObservations, "Data set %s has no observations.", ds->display.c_str());
    }
    return true;
}
