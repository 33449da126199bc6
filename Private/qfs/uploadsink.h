// The file sink of upload.html over the flash filesystem. A file is
// written beside any older file of its name, which stays served as it was
// until the new one is complete: an upload that is cut off or cannot be
// stored never costs the older file, unless both copies do not fit: then
// the older file is deleted once the new one runs out of room, and its
// pages take the rest, but only when what the request still announces is
// sure to fit in them (an upload too big for that keeps the older file;
// the sink's write says so when the new one fails after all). While the
// flash is busy (an erase younger than its busy time) the sink asks to be
// called again, so the reader waits for a later turn rather than spin.
// Main thread only.
#pragma once

#include "httpsupport/multipart.h"

// The sink, to be handed to UploadSetSink once the file slots and the
// filesystem are set up.
const UploadSink *UploadSinkFlash();
