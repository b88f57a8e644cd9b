// Sort: a stable sort by the key variables (a negated number sorts its variable in
// descending order) into a new data set object of the same name; the original's rows go
// with it, so completing the original writes nothing.
#include "host/data/data_internal.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

// Sorts row numbers rather than rows, then builds a new data set by copying each column in that
// order, in whichever layout the column uses. The request and its keys are checked before the new
// object is created, so a refused request leaves req->sorted untouched. The source keeps its
// columns; an output source is only marked superseded, after which hd_ds_write_obs takes no more
// rows for it.
int hd_sort_dataset(HostSortRequest *req, void *, HostDataSet *dsarg) {
    if (!req) return hd_fail(kHdArgument);
    HostDataSet *ds = req->data ? req->data : dsarg;
    if (!ds || req->n_keys < 0 || (req->n_keys > 0 && !req->keys)) return hd_fail(kHdArgument);
    if (int st = hd_columns_ready(ds, -1)) return st;
    std::vector<const HdColumn *> keys;
    std::vector<int> sign;   // -1 for a descending key
    for (int i = 0; i < req->n_keys; i++) {
        const int32_t k = req->keys[i];
        // Key -3 becomes variable 3 with sign -1. INT32_MIN has no positive counterpart, so it
        // goes to the validity check without being negated.
        const int32_t v = k < 0 && k != INT32_MIN ? -k : k;
        if (!hd_valid_var(ds, v)) return hd_fail(kHdArgument);
        keys.push_back(ds->cols[static_cast<size_t>(v - 1)].get());
        sign.push_back(k < 0 ? -1 : 1);
    }
    std::vector<int64_t> order(static_cast<size_t>(ds->nrows));
    for (int64_t r = 0; r < ds->nrows; r++) order[static_cast<size_t>(r)] = r;
    // The first key that differs decides; ties return false, which keeps them in source order.
    // With no keys the rows stay in their old order.
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
        for (size_t i = 0; i < keys.size(); i++) {
            const int c = hd_compare_cell(keys[i], a, keys[i], b);
            if (c) return c * sign[i] < 0;
        }
        return false;
    });
    HostDataSet *out = hd_new_dataset(ds->kind);
    out->display = ds->display;
    out->library = ds->library;
    out->member = ds->member;
    out->path = ds->path;
    out->user_named = ds->user_named;
    out->name_line = ds->name_line;
    out->name_column = ds->name_column;
    out->head.write = hd_cursor_write;
    for (const auto &src : ds->cols) {
        int c = hd_add_column(out, src->name.data(), src->name.size(), src->desc.type,
                              src->desc.length, src->label.data(), src->label.size());
        HdColumn *dst = out->cols[static_cast<size_t>(c)].get();
        if (src->desc.type == kVarNumeric) {
            dst->num.resize(order.size());
            // order[i] names the source row for place i: with order 2, 0, 1 the values 10, 20, 30
            // become 30, 10, 20.
            for (size_t i = 0; i < order.size(); i++) dst->num[i] = src->num[static_cast<size_t>(order[i])];
        } else if (src->packed) {
            dst->packed = true;
            // Packed rows differ in length, so the ends are rebuilt for the new order; the total
            // stays the same, which makes this reservation sufficient.
            dst->chr.reserve(src->chr.size());
            dst->chr_end.reserve(order.size());
            for (size_t i = 0; i < order.size(); i++) {
                size_t len = 0;
                const char *v = hd_chr_value(src.get(), order[i], &len);
                dst->chr.insert(dst->chr.end(), v, v + len);
                dst->chr_end.push_back(dst->chr.size());
            }
        } else {
            const size_t w = static_cast<size_t>(src->desc.length);
            dst->chr.resize(order.size() * w);
            for (size_t i = 0; i < order.size(); i++)
                std::memcpy(dst->chr.data() + i * w, src->chr.data() + static_cast<size_t>(order[i]) * w, w);
        }
    }
    out->nrows = ds->nrows;
    hd_check_columns(out);
    out->laid_out = true;
    hd_reset_position(out);
    if (ds->kind == kHdOutput) ds->superseded = true;
    req->sorted = out;
    return 0;
}

