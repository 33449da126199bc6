// Error texts for errno values, as the system's message table gives them.
#pragma once

#include <cstddef>

// Writes the system's text for errno value err into buf (size bytes,
// always terminated when size > 0) and returns buf.
const char *osErrorText(int err, char *buf, size_t size);
