/*
 * Answers every removal request with 0, whatever the id, and changes nothing.
 */
#include "ownfunc.h"

int apiRemoveOwnFunction(const char *functionId)
{
    (void)functionId;
    return 0;
}
