// Output objects called by number: the output root creates managers; a manager
// creates tables and factoids, attaches templates, publishes and takes notes; a
// table takes columns, rows, titles and factoid items. Classes chain to a common base.
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "host/core/host_core.h"
#include "host/msg/host_msg.h"
#include "host/output/host_output.h"
#include "module/invariant.h"
#include "module/message_numbers.h"
#include "module/output_methods.h"

const MethodClass *ho_manager_class();
const MethodClass *ho_table_class(bool factoid);

namespace {

enum ObjKind { kRootObj, kManagerObj, kTableObj };
struct OutObject {
    const MethodClass *cls;
    ObjKind kind;
    int table;                     // index into the capture for tables
    int catalogue;                 // managers: message catalogue
};

std::recursive_mutex g_lock;
HoCapture g_capture;
// Objects stay where they are made for the life of the capture: the module may hold one
// after its table is gone, and a call on it must find no table rather than another's.
std::deque<OutObject> g_objects;
bool g_closed = false;
bool g_keep_rows = true;
// Without kept rows nothing reads a table back once it is whole on the listing: its slot in
// the capture is let go then, and the next table takes it, so that a step of many BY groups
// holds the tables of one group, not of all (and a few bytes of each table's object). The
// object of each slot (null for a whole matrix, which has none), and the slots let go.
std::vector<OutObject *> g_slot_object;
std::vector<int> g_free_slots;

OutObject *new_object(const MethodClass *cls, ObjKind kind, int table) {
    g_objects.push_back(OutObject{cls, kind, table, 0});
    return &g_objects.back();
}

// A new table's slot in the capture: a free one, or a new one at the end.
int add_table(HoTable &&t) {
    if (!g_free_slots.empty()) {
        const int at = g_free_slots.back();
        g_free_slots.pop_back();
        g_capture.tables[static_cast<size_t>(at)] = std::move(t);
        return at;
    }
    g_capture.tables.push_back(std::move(t));
    g_slot_object.push_back(nullptr);
    return static_cast<int>(g_capture.tables.size() - 1);
}

// A table that rows kept for tests do not hold is let go once it has ended and all of it is
// on the listing; a later call on its object finds no table.
void let_go_if_done(int at) {
    HoTable &t = g_capture.tables[static_cast<size_t>(at)];
    if (g_keep_rows || !t.ended || !t.published || (t.pending && ho_rows_count(*t.pending) != 0)) return;
    if (OutObject *o = g_slot_object[static_cast<size_t>(at)]) o->table = -1;
    g_slot_object[static_cast<size_t>(at)] = nullptr;
    t = HoTable();
    g_free_slots.push_back(at);
}

// The listing's order of tables and notes, for tests; nothing else reads it, and without
// kept rows it is not kept either.
void add_event(HoEvent &&e) {
    if (g_keep_rows) g_capture.events.push_back(std::move(e));
}

// --- attributes ---------------------------------------------------------------
OutputAttr *find_attr(int count, OutputAttr *attrs, int key, int nth = 0) {
    for (int i = 0; i < count; i++)
        if (attrs[i].key == key && nth-- == 0) return &attrs[i];
    return nullptr;
}

// The text an attribute carries: counted text, text object or character.
bool attr_text(const OutputAttr *a, std::string *out) {
    if (!a) return false;
    switch (a->type) {
        case kAttrCounted:
            if (a->length < 0 || (a->length > 0 && !a->text)) return false;
            out->assign(a->text ? a->text : "", static_cast<size_t>(a->length));
            return true;
        case kAttrText: {
            const std::string *t = hm_text_of(a->value.p);
            if (!t) return false;
            *out = *t;
            return true;
        }
        case kAttrChar: out->assign(1, static_cast<char>(a->value.i32)); return true;
        default: return false;
    }
}

bool attr_int(const OutputAttr *a, int *out) {
    if (!a) return false;
    if (a->type == kAttrInt || a->type == kAttrInt4 || a->type == kAttrChar || a->type == kAttrWord7 ||
        a->type == kAttrWord11 || a->type == kAttrWord13) {
        *out = a->value.i32;
        return true;
    }
    return false;
}

// Every attribute's type must be one of the protocol's; an empty slot (key 0, type 0) is allowed.
bool attrs_valid(int count, const OutputAttr *attrs) {
    if (count < 0 || (count > 0 && !attrs)) return false;
    for (int i = 0; i < count; i++) {
        switch (attrs[i].type) {
            case 0:
                if (attrs[i].key != 0) return false;
                break;
            case kAttrChar: case kAttrInt: case kAttrInt4: case kAttrDouble: case kAttrFixedTexts: case kAttrWord7: case kAttrWord11:
            case kAttrObject: case kAttrWord13: case kAttrStorage: case kAttrCounted: case kAttrText: break;
            default: return false;
        }
    }
    return true;
}

HoTable *table_of(void *object) {
    auto *o = static_cast<OutObject *>(object);
    if (!o || o->kind != kTableObj || o->table < 0) return nullptr;
    VT_ASSERT(static_cast<size_t>(o->table) < g_capture.tables.size());
    return &g_capture.tables[static_cast<size_t>(o->table)];
}

// A row joins the capture's rows, or the table's pending rows when rows are not kept.
bool table_add_row(HoTable &t, std::vector<HoCell> &&row) {
    if (g_keep_rows) {
        t.rows.push_back(std::move(row));
        return true;
    }
    if (!t.pending) t.pending = ho_rows_new();
    return ho_rows_append(*t.pending, row);
}

// Renders what the table has not yet shown; the pending rows then go.
bool render_unshown(HoTable &t) {
    const bool ok = ho_render_table(t);
    t.rows_shown = t.rows.size();
    if (t.pending) ho_rows_clear(*t.pending);
    return ok;
}

HoTable *table_of_attr(OutputAttr *a) { return a && a->type == kAttrObject ? table_of(a->value.p) : nullptr; }

// --- classes --------------------------------------------------------------------
struct ClassBuild {
    MethodClass cls;
    MethodEntry *buckets[8];
    std::vector<std::unique_ptr<MethodEntry>> entries;
    std::vector<std::unique_ptr<MethodDescriptor>> descs;
};

void add_method(ClassBuild &b, int number, OutputMethodFn fn) {
    auto d = std::make_unique<MethodDescriptor>();
    d->fn = fn;
    d->data = static_cast<uint32_t>(number);
    auto e = std::make_unique<MethodEntry>();
    e->desc = d.get();
    e->number = number;
    e->context = &b.cls;
    uint32_t at = static_cast<uint32_t>(number) & b.cls.mask;
    e->next = b.buckets[at];
    b.buckets[at] = e.get();
    b.entries.push_back(std::move(e));
    b.descs.push_back(std::move(d));
}

// --- methods --------------------------------------------------------------------
#define OUT_METHOD(name) int name([[maybe_unused]] void *object, void *, uint32_t, int count, OutputAttr *attrs)
#define OUT_CHECK()                                                        \
    std::lock_guard<std::recursive_mutex> lock(g_lock);                    \
    if (!attrs_valid(count, attrs)) return static_cast<int>(kStatusBadAttribute)

OUT_METHOD(m_root_create) {
    OUT_CHECK();
    std::string cls;
    OutputAttr *out = find_attr(count, attrs, kOutKeyCreated);
    if (!attr_text(find_attr(count, attrs, kOutKeyClass), &cls) || cls != "manager" || !out) return static_cast<int>(kStatusBadAttribute);
    OutObject *m = new_object(ho_manager_class(), kManagerObj, -1);
    attr_int(find_attr(count, attrs, kOutKeyCatalogue), &m->catalogue);
    out->value.p = m;
    return 0;
}

OUT_METHOD(m_manager_create) {
    OUT_CHECK();
    std::string cls;
    OutputAttr *out = find_attr(count, attrs, kOutKeyCreated);
    if (!attr_text(find_attr(count, attrs, kOutKeyClass), &cls) || (cls != "data" && cls != "factoid") || !out)
        return static_cast<int>(kStatusBadAttribute);
    if (g_closed) return static_cast<int>(kStatusAcceptedOutput);
    HoTable t;
    t.kind = cls;
    attr_text(find_attr(count, attrs, kOutKeyName), &t.name);
    attr_text(find_attr(count, attrs, kOutKeyLabel), &t.label);
    attr_text(find_attr(count, attrs, kOutKeyTemplate), &t.template_path);
    const int at = add_table(std::move(t));
    OutObject *o = new_object(ho_table_class(cls == "factoid"), kTableObj, at);
    g_slot_object[static_cast<size_t>(at)] = o;
    out->value.p = o;
    return 0;
}

OUT_METHOD(m_manager_setup) {
    OUT_CHECK();
    return 0;
}

OUT_METHOD(m_accept) {
    OUT_CHECK();
    return 0;
}

OUT_METHOD(m_template) {
    OUT_CHECK();
    OutputAttr *handle = find_attr(count, attrs, kOutKeyNone, 0);
    HoTable *t = table_of_attr(find_attr(count, attrs, kOutKeyNone, 1));
    if (!handle || handle->type != kAttrObject || !t) return static_cast<int>(kStatusBadAttribute);
    attr_text(find_attr(count, attrs, kOutKeyTemplate), &t->template_path);
    handle->value.p = find_attr(count, attrs, kOutKeyNone, 1)->value.p;   // the handle is the table itself
    return 0;
}

OUT_METHOD(m_publish) {
    OUT_CHECK();
    OutputAttr *h = find_attr(count, attrs, kOutKeyNone);
    HoTable *t = table_of_attr(h);
    if (!t) return static_cast<int>(kStatusBadAttribute);
    if (!t->columns_ended && t->kind == "data") return static_cast<int>(kStatusBadState);
    t->published = true;
    int index = static_cast<OutObject *>(h->value.p)->table;
    HoEvent e;
    e.table = index;
    add_event(std::move(e));
    const bool shown = render_unshown(*t);
    let_go_if_done(index);
    return shown ? 0 : static_cast<int>(kStatusRowsNotKept);
}

OUT_METHOD(m_note) {
    OUT_CHECK();
    std::string text, align;
    if (!attr_text(find_attr(count, attrs, kOutKeyNote), &text)) return static_cast<int>(kStatusBadAttribute);
    HoEvent e;
    e.is_note = true;
    e.text = ho_display_text(text);
    if (attr_text(find_attr(count, attrs, kOutKeyAlign), &align) && !align.empty()) e.align = align[0];
    ho_render_note(e.text, e.align);
    add_event(std::move(e));
    return 0;
}

// Name k of a whole matrix's label records (empty when the attribute has none).
std::string matrix_label(const OutputAttr *a, int k) {
    if (!a || a->type != kAttrWord7 || !a->value.p) return "";
    const char *record = static_cast<const char *>(a->value.p) + static_cast<size_t>(k) * kOutLabelBytes;
    int16_t len;
    std::memcpy(&len, record, sizeof len);
    if (len < 0) len = 0;
    if (len > kOutLabelChars) len = kOutLabelChars;
    std::string name(record + sizeof len, static_cast<size_t>(len));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
}

// The whole matrix in one request: a data table with one column per matrix column, named
// as the request names the columns, and the rows' names (or fixed-width labels) beside it.
OUT_METHOD(m_matrix) {
    OUT_CHECK();
    int rows = 0, cols = 0;
    OutputAttr *m = find_attr(count, attrs, kOutKeyMatrix);
    if (!m || !m->value.p || !attr_int(find_attr(count, attrs, kOutKeyRows), &rows) ||
        !attr_int(find_attr(count, attrs, kOutKeyColumns), &cols) || rows < 0 || cols < 0)
        return static_cast<int>(kStatusBadAttribute);
    if (g_closed) return static_cast<int>(kStatusAcceptedOutput);
    std::string storage;
    attr_text(find_attr(count, attrs, kOutKeyStorageForm), &storage);
    char form = storage.empty() ? 'r' : static_cast<char>(storage[0] | 0x20);
    bool packed = form == 's' || form == 'l';
    bool diagonal = form == 'd';   // n values: the diagonal of an n x n matrix
    HoTable t;
    t.kind = "data";
    attr_text(find_attr(count, attrs, kOutKeyName), &t.name);
    attr_text(find_attr(count, attrs, kOutKeyLabel), &t.label);
    attr_text(find_attr(count, attrs, kOutKeyTemplate), &t.template_path);
    const OutputAttr *column_names = find_attr(count, attrs, kOutKeyColumnNames);
    for (int j = 0; j < cols; j++) {
        HoColumn c;
        c.name = matrix_label(column_names, j);
        if (c.name.empty()) c.name = "Col" + std::to_string(j + 1);
        c.kind = kAttrDouble;
        t.columns.push_back(c);
    }
    const double *v = static_cast<const double *>(m->value.p);
    OutputAttr *labels = find_attr(count, attrs, kOutKeyRowLabels);
    const OutputAttr *row_names = find_attr(count, attrs, kOutKeyRowNames);
    int label_width = 0;
    if (row_names && row_names->type == kAttrWord7 && row_names->value.p) {
        for (int i = 0; i < rows; i++) t.row_labels.push_back(matrix_label(row_names, i));
    } else if (labels && labels->type == kAttrFixedTexts && labels->value.p &&
               attr_int(find_attr(count, attrs, kOutKeyRowLabelWidth), &label_width) && label_width > 0) {
        for (int i = 0; i < rows; i++)
            t.row_labels.emplace_back(static_cast<const char *>(labels->value.p) + static_cast<size_t>(i) * label_width,
                                      static_cast<size_t>(label_width));
    }
    bool kept = true;
    for (int i = 0; i < rows && kept; i++) {
        std::vector<HoCell> row;
        for (int j = 0; j < cols; j++) {
            int hi = i > j ? i : j, lo = i > j ? j : i;
            double x = diagonal ? (i == j ? v[i] : 0.0)
                       : packed ? v[host_packed_index(hi, lo)]
                                : v[static_cast<size_t>(i) * static_cast<size_t>(cols) + j];
            HoCell c;
            c.kind = kAttrDouble;
            std::memcpy(&c.bits, &x, 8);
            row.push_back(c);
        }
        kept = table_add_row(t, std::move(row));
    }
    if (!kept) return static_cast<int>(kStatusRowsNotKept);
    t.columns_ended = t.ended = t.published = true;
    const int at = add_table(std::move(t));
    HoEvent e;
    e.table = at;
    add_event(std::move(e));
    const bool shown = render_unshown(g_capture.tables[static_cast<size_t>(at)]);
    let_go_if_done(at);
    return shown ? 0 : static_cast<int>(kStatusRowsNotKept);
}

OUT_METHOD(m_column) {
    OUT_CHECK();
    HoTable *t = table_of(object);
    if (!t) return static_cast<int>(kStatusBadState);
    if (t->columns_ended) return static_cast<int>(kStatusBadState);
    HoColumn c;
    OutputAttr *storage = find_attr(count, attrs, kOutKeyStorage);
    if (!attr_int(find_attr(count, attrs, kOutKeyColumnType), &c.kind) || !attr_text(find_attr(count, attrs, kOutKeyName), &c.name) ||
        !storage || storage->type != kAttrStorage || !storage->value.p)
        return static_cast<int>(kStatusBadAttribute);
    if (c.kind != kAttrInt && c.kind != kAttrInt4 && c.kind != kAttrDouble && c.kind != kColumnFixedChar &&
        c.kind != kAttrCounted && c.kind != kAttrText)
        return static_cast<int>(kStatusBadAttribute);
    c.storage = storage->value.p;
    attr_text(find_attr(count, attrs, kOutKeyLabel), &c.label);
    attr_text(find_attr(count, attrs, kOutKeyTemplate), &c.header);
    if (!attr_int(find_attr(count, attrs, kOutKeyColumnWidth), &c.width)) attr_int(find_attr(count, attrs, kOutKeyItemWidth), &c.width);
    c.has_format = attr_int(find_attr(count, attrs, kOutKeyFormat), &c.format);
    // Any width the caller asks for: the rows keep the whole text, the listing cuts it.
    if (c.width < 0) return static_cast<int>(kStatusBadAttribute);
    t->columns.push_back(c);
    return 0;
}

OUT_METHOD(m_columns_end) {
    OUT_CHECK();
    HoTable *t = table_of(object);
    if (!t || t->columns_ended) return static_cast<int>(kStatusBadState);
    t->columns_ended = true;
    return 0;
}

// Copies every column's value as it is now: later changes to the storage do not reach the row.
OUT_METHOD(m_add_row) {
    OUT_CHECK();
    HoTable *t = table_of(object);
    if (!t || !t->columns_ended || t->ended || t->kind != "data") return static_cast<int>(kStatusBadState);
    std::vector<HoCell> row;
    for (const HoColumn &c : t->columns) {
        HoCell cell;
        cell.kind = c.kind;
        const auto *p = static_cast<const unsigned char *>(c.storage);
        switch (c.kind) {
            case kAttrInt: case kAttrInt4: {
                int32_t v;
                std::memcpy(&v, p, 4);
                cell.i = v;
                break;
            }
            case kAttrDouble: std::memcpy(&cell.bits, p, 8); break;
            case kColumnFixedChar: cell.text.assign(reinterpret_cast<const char *>(p), static_cast<size_t>(c.width > 0 ? c.width : 8)); break;
            case kAttrCounted: {
                int64_t len;
                const char *text;
                std::memcpy(&len, p + 8, 8);
                std::memcpy(&text, p + 16, 8);
                if (len > 0 && text) cell.text.assign(text, static_cast<size_t>(len));
                break;
            }
            case kAttrText: {
                void *obj;
                std::memcpy(&obj, p, 8);
                if (const std::string *s = hm_text_of(obj)) cell.text = ho_display_text(*s);
                break;
            }
        }
        row.push_back(std::move(cell));
    }
    VT_ASSERT(row.size() == t->columns.size());   // the renderer reads one cell per column
    return table_add_row(*t, std::move(row)) ? 0 : static_cast<int>(kStatusRowsNotKept);
}

OUT_METHOD(m_end) {
    OUT_CHECK();
    HoTable *t = table_of(object);
    if (!t) return static_cast<int>(kStatusBadState);
    int partial = 0;
    attr_int(find_attr(count, attrs, kOutKeyPartial), &partial);
    if (!partial) t->ended = true;
    const int index = static_cast<OutObject *>(object)->table;
    // A factoid is not published: it reaches the listing when it ends.
    if (t->kind == "factoid" && !t->published) {
        t->published = true;
        HoEvent e;
        e.table = index;
        add_event(std::move(e));
        if (!render_unshown(*t)) return static_cast<int>(kStatusRowsNotKept);
    }
    let_go_if_done(index);
    return 0;
}

OUT_METHOD(m_title) {
    OUT_CHECK();
    HoTable *t = table_of(object);
    std::string text;
    if (!t || !attr_text(find_attr(count, attrs, kOutKeyValue), &text)) return static_cast<int>(kStatusBadAttribute);
    t->titles.push_back(ho_display_text(text));
    return 0;
}

OUT_METHOD(m_factoid_item) {
    OUT_CHECK();
    HoTable *t = table_of(object);
    if (!t || t->kind != "factoid" || t->ended) return static_cast<int>(kStatusBadState);
    HoFactoidItem item;
    attr_int(find_attr(count, attrs, kOutKeyPlace), &item.place);
    attr_text(find_attr(count, attrs, kOutKeyLabel), &item.label);
    item.label = ho_display_text(item.label);
    OutputAttr *v = find_attr(count, attrs, kOutKeyValue);
    if (!v) return static_cast<int>(kStatusBadAttribute);
    if (v->type == kAttrDouble) {
        item.value.kind = kAttrDouble;
        std::memcpy(&item.value.bits, &v->value.d, 8);
    } else if (v->type == kAttrInt || v->type == kAttrInt4) {
        item.value.kind = kAttrInt;
        item.value.i = v->value.i32;
    } else if (attr_text(v, &item.value.text)) {
        item.value.kind = kAttrCounted;
    } else {
        return static_cast<int>(kStatusBadAttribute);
    }
    attr_int(find_attr(count, attrs, kOutKeyItemWidth), &item.width);
    attr_int(find_attr(count, attrs, kOutKeyFormat), &item.format);
    t->items.push_back(std::move(item));
    return 0;
}

// Fixed class entry: code 4 releases a table object, code 1 sets options of a new table.
int fixed_entry(void * /*object*/, void *, uint32_t code, int count, OutputAttr *attrs) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    if (!attrs_valid(count, attrs)) return static_cast<int>(kStatusBadAttribute);
    if (code != 1 && code != 4) return static_cast<int>(kStatusBadState);
    return 0;
}

struct Classes {
    ClassBuild base, root, manager, table, factoid;
    Classes() {
        for (ClassBuild *b : {&base, &root, &manager, &table, &factoid}) {
            std::memset(&b->cls, 0, sizeof b->cls);
            std::memset(b->buckets, 0, sizeof b->buckets);
            b->cls.buckets = b->buckets;
            b->cls.mask = 7;
            b->cls.fixed = &fixed_entry;
        }
        base.cls.name = "object";
        root.cls.name = "output root";
        manager.cls.name = "manager";
        table.cls.name = "table";
        factoid.cls.name = "factoid";
        root.cls.parent = &base.cls;
        manager.cls.parent = &base.cls;
        table.cls.parent = &base.cls;
        factoid.cls.parent = &table.cls;
        add_method(base, kOutTitle, m_title);
        add_method(base, kOutEnd, m_end);
        add_method(base, kOutNote, m_note);
        add_method(root, kOutCreate, m_root_create);
        add_method(manager, kOutCreate, m_manager_create);
        add_method(manager, kOutSetup, m_manager_setup);
        add_method(manager, kOutTemplate, m_template);
        add_method(manager, kOutPublish, m_publish);
        add_method(manager, kOutAccept, m_accept);
        add_method(manager, kOutMatrix, m_matrix);
        add_method(table, kOutColumn, m_column);
        add_method(table, kOutColumnsEnd, m_columns_end);
        add_method(table, kOutAddRow, m_add_row);
        add_method(factoid, kOutFactoidItem, m_factoid_item);
    }
};
Classes &classes() {
    static Classes c;
    return c;
}

void *ho_output_root() {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    static OutObject *root = new OutObject{&classes().root.cls, kRootObj, -1, 0};
    return root;
}

}  // namespace

const MethodClass *ho_manager_class() { return &classes().manager.cls; }
const MethodClass *ho_table_class(bool factoid) { return factoid ? &classes().factoid.cls : &classes().table.cls; }

const HoCapture &ho_capture() { return g_capture; }

void ho_reset() {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    g_capture = HoCapture();
    g_objects.clear();
    g_slot_object.clear();
    g_free_slots.clear();
    g_closed = false;
    ho_print_reset();
}

void ho_set_closed(bool closed) { g_closed = closed; }

void ho_set_keep_rows(bool keep) { g_keep_rows = keep; }

std::string ho_display_text(const std::string &text) {
    if (text.size() >= 3 && text[0] == '%' && text[2] == 'z' && text[1] >= '1' && text[1] <= '3') return text.substr(3);
    return text;
}

void ho_register_print_services();

void host_output_register_services() {
    HOST_REGISTER(host_output_root, ho_output_root);
    ho_register_print_services();
}
