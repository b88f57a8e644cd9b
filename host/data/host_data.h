// The host's data-set services: the functions behind the numbered data-set, utility
// stream and sort services, the list that puts them in the service table, and the
// calls the rest of the host makes (libraries, opening DATA= and OUT= data sets,
// the end of a step, reporting and test faults). The data room's public header: the only
// one of host/data that files outside the folder include.
#pragma once

#include "module/data_records.h"

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Service implementations, one per numbered service (group/slot in the comment).
int hd_util_close(HostUtilFile *file);                                          // 48/3
int hd_util_open(HostUtilFile **file, const HostUtilOpenDesc *desc);            // 48/7
int hd_util_seek(HostUtilFile *file, int32_t position);                         // 48/8
int hd_util_read(HostUtilFile *file, void *buffer, int64_t count);              // 48/9
int hd_util_write(HostUtilFile *file, const void *buffer, int64_t count);       // 48/11
void hd_io_report_status(void *cursor_or_record, int status, int kind);         // 48/39
int hd_ds_var_info(HostDataSet *ds, int var_number, const VarDescriptor **desc);  // 48/42
int hd_util_position(HostUtilFile *file, double position);                      // 48/77
int hd_ds_next_by_group(HostDataSet *ds);                                       // 212/4
int hd_ds_rewind(HostDataSet *ds, int code);                                    // 212/5
int hd_ds_match_by_group(HostDataSet *input, HostDataSet *secondary);           // 212/6
int hd_ds_release(HostDataSet *ds, int flag);                                   // 212/11
int hd_ds_close(HostDataSet *ds);                                               // 212/16
int hd_ds_point(ObsCursor *cursor);                                             // 212/18
int hd_ds_bind_close(ReadBinding *binding);                                     // 212/23
int hd_ds_read_next(ObsCursor *cursor);                                         // 212/26
int hd_ds_fetch_values(ReadBinding *binding, int flags);                        // 212/27
int hd_ds_write_obs(OutputRecord *record, int flags);                           // 212/28
int hd_ds_open(HostDataSet *ds, uint32_t mode);                                 // 212/45
int hd_ds_check_by_vars(HostDataSet *input, HostDataSet *other);                // 212/47
int hd_ds_attribute(HostDataSet *ds, int code, void *out);                      // 212/50
int hd_ds_create_named(HostDataSet **ds, const HostNameDesc *name);             // 212/53
int hd_ds_var_count(HostDataSet *ds, int32_t *count);                           // 212/59
int hd_ds_find_var(HostDataSet *ds, const char *name, int name_len, int32_t *var_number,
                   int flags);                                                  // 212/60
int hd_ds_bind_var(ReadBinding *binding, int var_number, int flags, void *buffer,
                   int buffer_len, int unit, void *reserved1, void *reserved2);  // 212/61
int hd_ds_bind_end(ReadBinding *binding);                                       // 212/62
int hd_ds_bind_begin(HostDataSet *ds, int var_count, ReadBinding **binding);    // 212/63
void hd_vardesc_init(VarDescriptor *desc);                                      // 212/66
int hd_ds_out_copy_vars(OutputRecord *record, HostDataSet *source, const int32_t *var_numbers,
                        int count, int flags);                                  // 212/68
int hd_ds_out_var(OutputRecord *record, const VarDescriptor *desc, int flags, void *value,
                  int length, int reserved, HostDataSet *source);               // 212/69
int hd_ds_out_end(OutputRecord *record);                                        // 212/70
int hd_ds_out_begin(HostDataSet *ds, int var_count, int flags, OutputRecord **record);  // 212/71
int hd_ds_prepare_read(HostDataSet *ds);                                        // 212/72
int hd_ds_column_view(HostDataSet *ds, int var_number, HostColumnView *view);   // 212/73
// The current BY group's values as "name=value" pairs, one blank apart, into buffer (size
// bytes, ended by a NUL, cut at a pair's end when too short): the characters written, 0
// when the data set has no BY variables or no current group.
int hd_ds_by_text(HostDataSet *ds, char *buffer, int size);                    // 212/74
int hd_sort_dataset(HostSortRequest *request, void *reserved, HostDataSet *ds);  // 481/4
// A data set without observations (an input whose text holds nothing after its header
// line is known as such before its rows are read): says so once, as an error, and is true.
bool hd_ds_no_observations(HostDataSet *ds);
// The observations an input data set holds, for a hint: their count once its rows are
// read, and before that the lines after its header line (a quoted field that spans lines
// counts each of them); 0 without a text to count.
int64_t hd_ds_rows_hint(const HostDataSet *ds);
// Registers BY variables (op 70): the service the table lists as 39/3. A negated number
// names a variable whose values descend.
int hd_var_list_op(HostDataSet *ds, int op, const int32_t *var_numbers, int count);

// The services above as (group, slot, function) entries for the service table.
struct HostDataServiceEntry {
    int group, slot;
    void *fn;
};
extern const HostDataServiceEntry host_data_service_list[];
extern const int host_data_service_count;

// ---------------------------------------------------------------------------
// Calls from the rest of the host.

// Assigns a library name (1-8 characters, a valid name) to an existing directory. WORK
// may be assigned before it is first used: it is then that directory, kept when the run
// ends. Returns 0 or a failure status (message issued).
int host_data_assign_library(const char *name, const char *dir);

// What the file at `path` is when it cannot be read as text (data or a program): "a
// directory", "a device", "a socket"; null for a regular file, a named pipe, or a path
// that does not name a file (the open tells why).
const char *host_data_not_a_text_file(const char *path);

// Opens DATA=: a quoted name is a path opened as given; otherwise "lib.member" or
// "member" (WORK). The CSV file is read at once. 0 or a failure status (message issued).
int host_data_open_input(const char *name, size_t len, int quoted, HostDataSet **out);
// Names an output data set (OUT= and the like). Nothing is written until it completes.
// An output whose file is the file of an input or another output of the step is refused
// (message, failure status), so that nothing the step reads or writes is overwritten.
int host_data_open_output(const char *name, size_t len, int quoted, HostDataSet **out);
// The same for a name written at `line` and `column` of the program (0 when unknown), which
// a refusal names; the input form also refuses the file of an output named before it.
// The input form reads only the header line: the variables are known by name, and the
// rows are read by host_data_load_rows (or by the first service that needs a type or a
// value), so that names the statements use can be checked before a large file is read.
int host_data_open_input_at(const char *name, size_t len, int quoted, int line, int column, HostDataSet **out);
// Reads the rows of an input opened by its header: 0 (also for an output or an input read
// already), or the failure status of the read (message issued, at the place of the name).
int host_data_load_rows(HostDataSet *ds);
// Before the rows of an input opened by its header are read: the variables for which `used`
// is false keep no values when the rows are read (they are typed as the others are), and are
// read from the file again on their first use by a service (a binding, a copy to an output
// data set, a BY list, a sort), so that a wide file costs the memory of the variables a
// step uses. A use that finds the file changed since is refused with a message. Nothing
// changes for a data set whose rows are read already or whose file is not a regular file.
void host_data_use_only(HostDataSet *ds, bool (*used)(void *user, const char *name, size_t len), void *user);
int host_data_open_output_at(const char *name, size_t len, int quoted, int line, int column, HostDataSet **out);
// The name of variable `number` (1-based) as the header line spells it, with its length in
// *len; null when there is no such variable. Reads no rows.
const char *host_data_var_name(HostDataSet *ds, int32_t number, size_t *len);
// BY-statement NOTSORTED: groups are runs of equal values in any order.
int host_data_set_notsorted(HostDataSet *ds, int notsorted);

// End of a step: output data sets still pending are written under their final names
// (abnormal == 0) or dropped without touching the final file (abnormal != 0); then
// every data-set object, binding and utility file of the step is freed. Returns 0 or
// the first failure status of a write.
int host_data_step_end(int abnormal);
// Removes the temporary WORK (not a directory assigned to WORK) and forgets the libraries;
// also runs at process exit.
void host_data_shutdown(void);
// The path of the WORK directory, created on first use; null when it cannot be made.
const char *host_data_work_path(void);
// The folder for the host's own scratch files that may grow large (a long table's rows on
// their way to the listing): WORK's when WORK is assigned or made, else the temporary
// folder (TMPDIR, or /tmp). Nothing is created.
const char *host_data_scratch_folder(void);
// Removes the temporary WORK directories that runs which no longer exist left in the
// temporary folder (a run killed outright); qal calls it when it starts. A directory whose
// run may still live is left alone.
void host_data_remove_stale_work(void);
// From a signal handler that ends the run at once: removes the temporary WORK directory
// and what it holds, with calls that are safe there (a WORK assigned to a directory stays).
void host_data_remove_work_at_once(void);

// Reporting. Until the message room takes over, every message of the data services
// goes to this function (default: one line on stderr), with a severity below and the
// data-set message number below.
enum HostDataSeverity : int { kDataSeverityNote = 0, kDataSeverityWarning = 1, kDataSeverityError = 2 };
typedef void (*HostDataReportFn)(int severity, int number, const char *text);
void host_data_set_report(HostDataReportFn fn);
// The signal that asks the running step to stop, 0 while none has come: the reading of a
// CSV file asks it every few thousand rows and ends with an error once one has (null: never).
typedef int (*HostDataInterruptFn)(void);
void host_data_set_interrupt(HostDataInterruptFn fn);
// From a signal handler, while output data sets are written at a step's end: the first
// signal stops the writing (1): the data set being written is given up, its temporary file
// removed, and none after it is written, each named in the log. A second signal removes the
// temporary at once and returns 0, as does a signal when nothing is written. Whenever it
// returns 0 (the run is to end at once) it also removes the temporaries of the outputs whose
// rows are appended while the step runs.
int host_data_stop_writes(int sig);
// The signal that stopped the writing, 0 when none did.
int host_data_write_stop_signal(void);
// How many output data sets the log has named as written in this run (safe in a signal
// handler).
int host_data_outputs_written(void);
// The highest severity reported since the last reset; the step's end raises the step's
// status when it is kDataSeverityError.
int host_data_max_severity(void);
void host_data_reset_severity(void);

// A readable text for a status word of these services.
const char *host_data_status_text(int status);

// Message numbers of the data services, in the host's own numbering (after the program's
// messages of host/cli); the log shows them after the text.
enum HostDataMessage {
    kMsgOpenFailed = 134,       // a file cannot be opened or read
    kMsgNoHeader = 135,         // no header line
    kMsgBadName = 136,          // (no longer issued: a header that is no name is skipped, 154)
    kMsgDuplicateName = 137,    // duplicate variable name
    kMsgRaggedRow = 138,        // a row with the wrong number of fields
    kMsgBadQuote = 139,         // unterminated quote or text after a closing quote
    kMsgNotSorted = 140,        // data not sorted by the BY variables
    kMsgNoLibrary = 141,        // library not assigned
    kMsgBadMember = 142,        // invalid library or member name
    kMsgWriteFailed = 143,      // an output data set cannot be written
    kMsgReadStatus = 144,       // a reported read failure
    kMsgWriteStatus = 145,      // a reported write failure
    kMsgByMismatch = 146,       // BY variable missing or of another type
    kMsgLayout = 147,           // an output variable cannot be defined
    kMsgUtility = 148,          // a utility file failure
    kMsgNoObservations = 149,   // the data set has no observations
    kMsgOutputDiscarded = 150,  // an unfinished output data set was not written
    kMsgSameFile = 151,         // an output names the file of another data set of the step
    kMsgNotANumber = 152,       // a word among the numbers of a column made it character
    kMsgNotFinite = 153,        // a number beyond the range of a double
    kMsgSkippedColumns = 154,   // header columns without a valid variable name are not read
    kMsgOutputWritten = 155,    // an output data set was written: its file, rows and variables
    kMsgWorkRemoved = 156,      // how to keep a data set that went to the temporary WORK
    kMsgMissingText = 157,      // a character variable the statements read has missing values
    kMsgNotText = 158,          // the input file is not text: compressed, an archive, UTF-16 or binary
    kMsgSeparator = 159,        // the header line is split by another separator than the comma
    kMsgNotUtf8 = 160,          // fields of the file are not UTF-8 text
};

// Fault injection for tests: the count-th next operation of a kind fails (1 = the
// next one); 0 clears. The failing operation reports and returns a failure status
// exactly as a real failure would.
enum HostDataFault {
    kFaultUtilOpen = 0,
    kFaultUtilRead,
    kFaultUtilWrite,
    kFaultUtilPosition,
    kFaultCommit,        // writing an output data set's file
    kFaultRowWrite,      // appending one observation
    kFaultCount
};
void host_data_inject_fault(HostDataFault kind, int count);
// For tests: whether host_ds_column_view shows columns (the default); switched off, it
// declines every variable, so that a module reads the values through its bindings instead.
void host_data_serve_columns(bool on);
