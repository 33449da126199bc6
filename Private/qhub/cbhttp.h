// Inside the callback engine: the HTTP and WebSocket exchange states (the
// request, its authorization, the reply analysis, the WebSocket hand-over),
// the JSON body encoding, and the helpers they share with the engine core.
// Callback thread only.
#pragma once

#include "qhub/callback.h"

#include <cstdint>

// One step of the exchange states, CB_HTTP_TARGET to CB_REPLY_COMMAND
// (CB_HTTP_METHOD continues into it):
// progress, as callbackStep counts it.
int cbHttpStep();
// Writes what the page still has room for of the report of what the
// request under way sent (a test page that asked for it), before an error.
void cbHttpFlushSent();

// Asks the main thread to keep this stored form of the plain secret in the
// settings (callbackMainTurn), for the credentials of the snapshot.
void callbackKeepStoredForm(const CredentialHash *stored);
// The stored form of the snapshot's plain secret, when there is no stored
// secret yet: its first 16 characters, a zero and random bytes, kept in
// the settings through callbackKeepStoredForm (the plain secret lives in
// memory only).
void callbackKeepPlainAsStored();

// The Basic header line for user and password text into buf (size bytes):
// "Authorization: Basic " Base64(user ":" password) "\r\n"; the text is cut
// to 48 characters. Returns the line's length.
size_t callbackBasicAuth(char *buf, size_t size, const char *user, const char *password);
// Sets cbState.wsKey and wsKeyLength (callbackSetWsKey): Base64 of MD5 of a random word, the
// clock and the callback URL.
void callbackMakeWsKey();
// 1 when value (len characters) is the accept text for cbState.wsKey.
int callbackCheckWsAccept(const char *value, int len);
// The redirect target for a Location value, given the callback URL: into
// out (size bytes); false when it does not fit.
bool callbackRedirectTarget(const char *url, const char *location, char *out, size_t size);
