// The file sink of upload.html over the flash filesystem. A file is
// written beside any older file of its name, which stays served as it was
// until the new one is complete: an upload that is cut off or cannot be
// stored never costs the older file, unless both copies do not fit: then
// the older file is deleted once the new one runs out of room, and its
// pages take the rest (the sink's write says so when the new one still
// fails). While the flash is busy (an erase
// younger than its busy time) the sink asks to be called again, so the
// reader waits for a later turn rather than spin. Main thread only.
#pragma once

#include "httpsupport/multipart.h"

// The sink, to be handed to UploadSetSink once the file slots and the
// filesystem are set up.
const UploadSink *UploadSinkFlash();
