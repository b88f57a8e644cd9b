// The module frame for module code outside module/: the boundary with the host (the
// service table, the records both sides read, the module's version blocks), the module
// data, host memory, output-object and message-object calls, the table writer,
// message-file texts, captured-message replay, blank-padded texts, status codes, message
// and output-method names and the project's invariant check. The headers it includes are
// the frame's own; code outside module/ includes this one. The frame computes nothing and
// knows no layer above it: matrix printing and the power with status are numeric/'s, the
// end of a run is proc/parse's, the driver and the module's entries are driver/'s.
#pragma once

#include "module/host_services.h"
#include "module/data_records.h"
#include "module/message_numbers.h"
#include "module/output_methods.h"
#include "module/output_records.h"
#include "module/services/lang_records.h"
#include "module/services/program_records.h"
#include "module/services/znlo_records.h"
#include "module/version_blocks.h"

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
