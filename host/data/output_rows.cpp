// Output data sets: the layout of their variables (bound to the module's storage or copied
// from another data set's current observation) and the rows each write appends.
#include "host/data/data_internal.h"

#include <cstring>
#include <memory>

// Lays out an output data set and appends rows to it. The calls depend on their order: begin
// starts a fresh record, the variable calls pair each new column with a binding, and end closes
// the layout, before which no row is accepted. Each write then walks the bindings, fetching a
// value from caller storage or a source's current row, and sends it to the columns or to a CSV
// line. The outcome waits in write_status until the cursor's write collects it.
int hd_ds_out_begin(HostDataSet *ds, int var_count, int flags, OutputRecord **out) {
    if (!ds || !out) return hd_fail(kHdArgument);
    if (ds->kind != kHdOutput || ds->has_out || ds->committed || ds->released) {
        HdReportPlace place(ds);
        hd_report(kDataSeverityError, kMsgLayout, "Data set %s cannot be laid out for writing now.", ds->display.c_str());
        return hd_fail(kHdState);
    }
    ds->out = HdOutputRecord();
    ds->has_out = true;
    ds->append_rows = (flags & kDsOutAppend) != 0;
    ds->out.pub.ds = ds;
    if (var_count > 0) ds->out.binds.reserve(static_cast<size_t>(var_count));
    *out = &ds->out.pub;
    return 0;
}

namespace {

// The cast back from the public part works only while pub is the first member of HdOutputRecord.
HdOutputRecord *record_of(OutputRecord *r) { return reinterpret_cast<HdOutputRecord *>(r); }

// The checks come before the column is added, so a refused variable leaves neither a column nor a
// binding behind.
int add_output_var(HdOutputRecord *rec, const char *name, size_t name_len, int type, int32_t length,
                   const char *label, size_t label_len, const void *value, int32_t value_len,
                   HostDataSet *source, int src_col) {
    HostDataSet *ds = rec->pub.ds;
    if (rec->ended) return hd_fail(kHdState);
    HdReportPlace place(ds);
    if (!hd_valid_name(name, name_len, 32)) {
        hd_report(kDataSeverityError, kMsgLayout, "Data set %s: \"%.*s\" is not a valid variable name.",
                  ds->display.c_str(), static_cast<int>(name_len > 64 ? 64 : name_len), name);
        return hd_fail(kHdArgument);
    }
    if (hd_find_column(ds, name, name_len) >= 0) {
        hd_report(kDataSeverityError, kMsgLayout, "Data set %s: variable %.*s is defined twice; the second is dropped.",
                  ds->display.c_str(), static_cast<int>(name_len), name);
        return hd_fail(kHdArgument);
    }
    if (type != kVarNumeric && (type != kVarCharacter || length < 1 || length > kVarMaxLength)) {
        hd_report(kDataSeverityError, kMsgLayout, "Data set %s: variable %.*s has no valid type and length.",
                  ds->display.c_str(), static_cast<int>(name_len), name);
        return hd_fail(kHdArgument);
    }
    int col = hd_add_column(ds, name, name_len, type, length, label, label_len);
    // Only the address is kept, not the value: it is read again at each write, so the storage or
    // source must outlive the last row.
    rec->binds.push_back({col, value, value_len, source, src_col});
    return 0;
}

}  // namespace

// Variable numbers count from 1, and a null list takes every column. A bad number stops the copy
// with earlier variables kept, while a refused variable is passed over: for 3, 3, 5 the second 3
// fails, 5 is still tried, and the first error is returned.
int hd_ds_out_copy_vars(OutputRecord *record, HostDataSet *source, const int32_t *vars, int count, int) {
    if (!record || !source) return hd_fail(kHdArgument);
    if (int st = hd_rows_ready(source)) return st;
    HdOutputRecord *rec = record_of(record);
    const int n = vars ? count : static_cast<int>(source->cols.size());
    int status = 0;
    for (int i = 0; i < n; i++) {
        int v = vars ? vars[i] : i + 1;
        if (!hd_valid_var(source, v)) return hd_fail(kHdArgument);
        if (int st = hd_columns_ready(source, v - 1)) return st;
        const HdColumn *c = source->cols[static_cast<size_t>(v - 1)].get();
        int st = add_output_var(rec, c->name.data(), c->name.size(), c->desc.type, c->desc.length,
                                c->label.data(), c->label.size(), nullptr, 0, source, v - 1);
        if (st && !status) status = st;
    }
    return status;
}

int hd_ds_out_var(OutputRecord *record, const VarDescriptor *desc, int, void *value, int length, int,
                  HostDataSet *) {
    if (!record || !desc || !desc->name || !value) return hd_fail(kHdArgument);
    size_t nl = desc->name_len < 0 ? std::strlen(desc->name) : static_cast<size_t>(desc->name_len);
    while (nl && desc->name[nl - 1] == ' ') nl--;
    size_t ll = 0;
    if (desc->label) ll = desc->label_len < 0 ? std::strlen(desc->label) : static_cast<size_t>(desc->label_len);
    int32_t col_len = desc->type == kVarNumeric ? 8 : (desc->length > 0 ? desc->length : length);
    // For characters, a descriptor length of 20 with a length of 5 gives a column 20 wide, of
    // which 5 bytes are read from storage; with a length of 0 all 20 are read.
    int32_t readable = length > 0 ? length : col_len;
    return add_output_var(record_of(record), desc->name, nl, desc->type, col_len, desc->label, ll,
                          value, readable, nullptr, -1);
}

int hd_ds_out_end(OutputRecord *record) {
    if (!record) return hd_fail(kHdArgument);
    record_of(record)->ended = true;
    record->ds->laid_out = true;
    if (record->ds->append_rows) hd_csv_stream_open(record->ds);
    return 0;
}

// The failure returns come before any column is touched, so a refused row leaves no partial
// values.
int hd_ds_write_obs(OutputRecord *record, int) {
    if (!record) return hd_fail(kHdArgument);
    HdOutputRecord *rec = record_of(record);
    HostDataSet *ds = rec->pub.ds;
    if (!rec->ended || ds->committed || ds->released || ds->superseded) {
        ds->write_status = hd_fail(kHdState);
        return ds->write_status;
    }
    if (hd_fault(kFaultRowWrite)) {
        ds->write_status = hd_fail(kHdInjected);
        ds->head.flags |= kDsWriteFailed;
        return ds->write_status;
    }
    HdRowStream &stream = ds->stream;
    const bool streamed = stream.file != nullptr;
    for (size_t i = 0; i < rec->binds.size(); i++) {
        const HdOutBind &b = rec->binds[i];
        HdColumn *col = ds->cols[static_cast<size_t>(b.col)].get();
        const size_t w = static_cast<size_t>(col->desc.length);
        // The value: a number, or characters (blank-padded to the column's width).
        double v = 0.0;
        const char *p = "";
        size_t n = 0;
        if (b.source) {
            const HdColumn *sc = b.source->cols[static_cast<size_t>(b.src_col)].get();
            // A negative row means the source has no current observation; the variable then
            // becomes a missing number or blank text.
            const int64_t r = b.source->cur_row;
            if (col->desc.type == kVarNumeric) {
                v = r < 0 ? hd_missing() : sc->num[static_cast<size_t>(r)];
            } else if (r >= 0) {
                p = hd_chr_value(sc, r, &n);
                if (n > w) n = w;
            }
        } else if (col->desc.type == kVarNumeric) {
            // Copied as bytes because the caller's address need not be aligned for a double.
            std::memcpy(&v, b.value, 8);
        } else {
            p = static_cast<const char *>(b.value);
            n = static_cast<size_t>(b.length) < w ? static_cast<size_t>(b.length) : w;
        }
        if (streamed) {
            if (i) stream.buf.push_back(',');
            if (col->desc.type == kVarNumeric) hd_csv_put_number(stream.buf, v);
            else hd_csv_put_text(stream.buf, p, n);
        } else if (col->desc.type == kVarNumeric) {
            col->num.push_back(v);
        } else {
            hd_chr_append(col, ds->nrows, p, n);
        }
    }
    if (streamed) {
        stream.buf.push_back('\n');
        stream.drain(false);
    }
    ds->nrows++;
    ds->group_end = ds->group < 0 ? ds->nrows : ds->group_end;
    ds->write_status = 0;
    return 0;
}

// Text is held in one of two layouts: w bytes for each row, or packed, with trailing blanks cut
// and chr_end holding where each row stops. rows is the count before this append.
void hd_chr_append(HdColumn *col, int64_t rows, const char *p, size_t n) {
    const size_t w = static_cast<size_t>(col->desc.length);
    if (n > w) n = w;
    if (col->packed) {
        while (n && p[n - 1] == ' ') n--;
        col->chr.insert(col->chr.end(), p, p + n);
        col->chr_end.push_back(col->chr.size());
        return;
    }
    col->chr.resize(col->chr.size() + w);
    hd_put_padded(col->chr.data() + col->chr.size() - w, w, p, n);
    // Whether to pack is asked each time the rows double, so that asking costs no more than
    // the appends did.
    const uint64_t now = static_cast<uint64_t>(rows) + 1;
    // Goes on only when the row count is a power of two and the fixed layout exceeds 65536 bytes.
    // At width 200, 256 rows take 51200 bytes and are passed over; 512 rows take 102400 and are
    // measured.
    if ((now & (now - 1)) != 0 || now * w <= (uint64_t(64) << 10)) return;
    uint64_t bytes = 0;
    for (uint64_t r = 0; r < now; r++) {
        size_t len = w;
        const char *v = col->chr.data() + r * w;
        while (len && v[len - 1] == ' ') len--;
        bytes += len;
    }
    if (!hd_chr_packs(now, w, bytes)) return;
    // At width 4, a row of ab and a row of c, both blank-padded, become abc with ends 2 and 3.
    HdTexts packed;
    HdOffsets ends;
    packed.reserve(static_cast<size_t>(bytes));
    ends.reserve(static_cast<size_t>(now));
    for (uint64_t r = 0; r < now; r++) {
        size_t len = w;
        const char *v = col->chr.data() + r * w;
        while (len && v[len - 1] == ' ') len--;
        packed.insert(packed.end(), v, v + len);
        ends.push_back(packed.size());
    }
    // The column changes only once both buffers are complete, so a failed allocation above leaves
    // the fixed layout in place.
    col->chr.swap(packed);
    col->chr_end.swap(ends);
    col->packed = true;
}

// Appends nothing itself: it hands over the result left by hd_ds_write_obs and resets it, so one
// failure is reported once. The failed flag is cleared only when the collected status is zero.
int hd_cursor_write(ObsCursor *cursor) {
    if (!cursor || !cursor->ds) return hd_fail(kHdArgument);
    HostDataSet *ds = cursor->ds;
    int st = ds->write_status;
    cursor->obs_number = ds->nrows;
    cursor->status = st;
    if (st == 0) ds->head.flags &= ~kDsWriteFailed;
    ds->write_status = 0;
    return st;
}
