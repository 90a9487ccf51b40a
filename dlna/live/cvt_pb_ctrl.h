// A playback-control library for hosts without the television platform: it
// delivers an MPEG transport stream from a source the host names into the
// live stream ring (dms_msi_buf_write), from a feeder thread that runs while
// the connection is open (docs/threads.md).
//
// A source is either a command whose standard output is a transport stream
// (a shell command line, started on open and ended on close with its whole
// process group), or a transport stream file that is played in a loop at its
// own bit rate, paced by its program clock references.
//
// These are C names kept inside the shipped library: on the television the
// platform's own library provides the two ICvtPb_Ctrl_ calls.
#pragma once

#include <cstdint>

#include "peer/dlna_export.h"

// Opens the one live stream connection; handle receives a nonzero handle.
// 0, or -1 when no source is set, a connection is already open, or the
// source cannot be started.
DLNA_EXTERN_C int ICvtPb_Ctrl_Open(uint32_t* handle, int32_t a, int32_t b, const char* name);
// Stops the feeder (and ends the command) and closes the connection. 0, or
// -1 for a handle that is not the open connection.
DLNA_EXTERN_C int ICvtPb_Ctrl_Close(uint32_t handle);

// The source for later opens, replacing any other: a copy is kept; null or
// empty clears it. 0, or -1 when memory is short.
DLNA_EXTERN_C int cvt_pb_ctrl_source_command(const char* command);
DLNA_EXTERN_C int cvt_pb_ctrl_source_file(const char* path);
// 1 when a source is set.
DLNA_EXTERN_C int cvt_pb_ctrl_source_ready(void);
// The process id of the running source command, 0 when none runs.
DLNA_EXTERN_C int32_t cvt_pb_ctrl_source_pid(void);
