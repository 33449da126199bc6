// Dropping one of the hub's own optional functions (osControl, files)
// before start-up, when the command line does not ask for it.
#pragma once

// Removes the function with this id from the hub's /api tree and from the
// chain of the hub's own functions. Returns 0 when it is gone, a negative
// code when the tree does not have the expected shape.
int apiRemoveOwnFunction(const char *functionId);
