// Read bindings: the module's buffers bound to variables of a data set, filled from the
// current observation (numbers as they are, characters blank-padded or truncated); and
// views of an input's columns, which a module reads in place of a copy of its own.
#include "host/data/data_internal.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

HdReadBinding *binding_of(ReadBinding *b) { return reinterpret_cast<HdReadBinding *>(b); }

// Never destroyed, so that the exit-time clean-up can still reach it.
std::vector<std::unique_ptr<HdReadBinding>> &bindings() {
    static auto *b = new std::vector<std::unique_ptr<HdReadBinding>>;
    return *b;
}
}  // namespace

void hd_free_bindings() { bindings().clear(); }

int hd_ds_bind_begin(HostDataSet *ds, int var_count, ReadBinding **out) {
    if (ds)
        if (int st = hd_rows_ready(ds)) return st;
    if (!ds || !out) return hd_fail(kHdArgument);
    auto b = std::make_unique<HdReadBinding>();
    b->pub.ds = ds;
    if (var_count > 0) b->binds.reserve(static_cast<size_t>(var_count));
    *out = &b->pub;
    bindings().push_back(std::move(b));
    return 0;
}

int hd_ds_bind_var(ReadBinding *binding, int var, int, void *buffer, int buffer_len, int, void *,
                   void *) {
    if (!binding || !buffer) return hd_fail(kHdArgument);
    HdReadBinding *b = binding_of(binding);
    HostDataSet *ds = b->pub.ds;
    if (b->ended || !hd_valid_var(ds, var)) return hd_fail(kHdArgument);
    if (int st = hd_columns_ready(ds, var - 1)) return st;
    const HdColumn *col = ds->cols[static_cast<size_t>(var - 1)].get();
    if (col->desc.type == kVarNumeric ? buffer_len < 8 : buffer_len < 1) return hd_fail(kHdArgument);
    b->binds.push_back({var - 1, buffer, buffer_len});
    return 0;
}

int hd_ds_bind_end(ReadBinding *binding) {
    if (!binding) return hd_fail(kHdArgument);
    binding_of(binding)->ended = true;
    return 0;
}

int hd_ds_bind_close(ReadBinding *binding) {
    if (!binding) return hd_fail(kHdArgument);
    auto &all = bindings();
    for (auto it = all.begin(); it != all.end(); ++it) {
        if (&(*it)->pub == binding) {
            all.erase(it);
            return 0;
        }
    }
    return hd_fail(kHdArgument);
}

int hd_ds_fetch_values(ReadBinding *binding, int) {
    if (!binding) return hd_fail(kHdArgument);
    HdReadBinding *b = binding_of(binding);
    const HostDataSet *ds = b->pub.ds;
    const int64_t row = ds->cur_row;
    for (const HdReadBind &rb : b->binds) {
        const HdColumn *col = ds->cols[static_cast<size_t>(rb.col)].get();
        if (col->desc.type == kVarNumeric) {
            double v = row >= 0 ? col->num[static_cast<size_t>(row)] : hd_missing();
            std::memcpy(rb.buffer, &v, sizeof v);
        } else {
            char *dst = static_cast<char *>(rb.buffer);
            size_t len = 0;
            if (row >= 0) {
                const char *v = hd_chr_value(col, row, &len);
                hd_put_padded(dst, static_cast<size_t>(rb.length), v, len);
            } else {
                std::memset(dst, ' ', static_cast<size_t>(rb.length));
            }
        }
    }
    return row >= 0 ? 0 : hd_fail(kHdState);
}

// An input's values are read once, when its rows are read (a dropped column once more, into
// a column of its own): nothing moves or changes them until the step frees the data set, so
// the column's storage itself can be shown. An output is not shown: it grows as it is written;
// nor is a packed column, whose values lie at no fixed stride.
int hd_ds_column_view(HostDataSet *ds, int var, HostColumnView *view) {
    if (!view || !hd_valid_var(ds, var)) return hd_fail(kHdArgument);
    if (!hd_serve_columns() || ds->kind != kHdInput) return 1;
    if (int st = hd_columns_ready(ds, var - 1)) return st;
    const HdColumn *col = ds->cols[static_cast<size_t>(var - 1)].get();
    if (col->packed) return 1;
    VT_ASSERT(!col->dropped && 0 <= ds->group_begin && ds->group_begin <= ds->group_end && ds->group_end <= ds->nrows);
    const size_t begin = static_cast<size_t>(ds->group_begin);
    if (col->desc.type == kVarNumeric) {
        view->first = col->num.data() + begin;
        view->stride = sizeof(double);
    } else {
        view->first = col->chr.data() + begin * static_cast<size_t>(col->desc.length);
        view->stride = col->desc.length;
    }
    view->rows = ds->group_end - ds->group_begin;
    view->type = col->desc.type;
    view->length = col->desc.length;
    return 0;
}
