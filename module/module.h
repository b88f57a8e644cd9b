// The module frame for module code outside module/: the boundary with the host, the
// module data, host memory, output-object and message-object calls, the table writer,
// message-file texts, captured-message replay, blank-padded texts, matrix printing, status
// codes, message and output-method names, the end of a run and the project's invariant
// check. The headers it includes are the frame's own; code outside module/ includes this one.
// Matrix printing and mod_pow_status compute with the numerical runtime and so live in
// the library above it (vt_module_numeric): numeric/ must not call them. mod_terminate
// releases what the procedure holds and so lives above the optimizer library
// (vt_module_terminate).
#pragma once

#include "module/host_services.h"
#include "module/data_records.h"
#include "module/message_numbers.h"
#include "module/output_methods.h"
#include "module/output_records.h"
#include "module/services/lang_records.h"
#include "module/services/program_records.h"
#include "module/services/znlo_records.h"

#include "module/invariant.h"
#include "module/status_codes.h"
#include "module/module_data.h"
#include "module/session_ops.h"
#include "module/host_memory.h"
#include "module/output_object.h"
#include "module/table_writer.h"
#include "module/message_file.h"
#include "module/capture_replay.h"
#include "module/blank_text.h"
#include "module/matrix_print.h"
#include "module/terminate.h"
