// MQTT 3.1.1 publishing over the callback connection (tcp:// and tcps://
// callback URLs): CONNECT, CONNACK, then retained QoS 0 PUBLISH of every
// changed function value and of the minimum, average and maximum of timed
// reports, until the broker closes the connection.
//
// The URL's query (from its first '?', items joined by '&') may give the
// client id ("cid=", default the hub's serial) and a topic root ("root=").
// Topics: [root "/"] device name "/" function name [suffix], the device
// name being its logical name or serial, the function name its logical
// name or function id, the suffix "/min", "/max" or "/avg" for timed
// reports.
//
// Keep-alive: CONNECT announces 60 s; while nothing else is sent the
// publisher sends PINGREQ after half of it, and it reads and drops what the
// broker sends (PINGRESP and anything else), so a quiet hub stays
// connected.
//
// Threads: the packet functions are pure; the steps run on the callback
// thread. The change map is marked by the main thread.
#pragma once

#include "oslib/hub_limits.h"

#include <cstddef>
#include <cstdint>

constexpr size_t MQTT_ROOT_MAX = 508;
constexpr size_t MQTT_NAME_MAX = 27;
// Largest packet the publisher builds (root, names, suffix, payload).
constexpr size_t MQTT_PACKET_MAX = 640;
constexpr uint8_t MQTT_PUBLISH_RETAINED = 0x31;
constexpr uint8_t MQTT_CONNECT = 0x10;
constexpr uint8_t MQTT_CONNACK = 0x20;
constexpr uint8_t MQTT_PINGREQ = 0xC0;
constexpr uint8_t MQTT_FLAG_CLEAN = 0x02;
constexpr uint8_t MQTT_FLAG_PASSWORD = 0x40;
constexpr uint8_t MQTT_FLAG_USER = 0x80;

// Writes the remaining-length field (1 to 4 bytes); returns its size, 0
// for a length above the protocol's limit.
size_t mqttEncodeLength(uint32_t length, uint8_t *out);
// Reads a packet's fixed header from the n bytes at data: 1 with the
// header size and remaining length set, 0 while incomplete, -1 when the
// length field is malformed.
int mqttDecodeHeader(const uint8_t *data, size_t n, size_t *headerSize, uint32_t *remaining);

// A CONNECT packet into buf: 0 when it does not fit. The password is sent
// only together with a user name (a password alone is not valid MQTT).
size_t mqttBuildConnect(uint8_t *buf, size_t size, const char *clientId, size_t clientIdLength, const char *user,
                        const char *password, size_t passwordLength, uint16_t keepAliveS);
// A retained QoS 0 PUBLISH: 0 when it does not fit.
size_t mqttBuildPublish(uint8_t *buf, size_t size, const char *topic, size_t topicLength, const char *payload,
                        size_t payloadLength);

// The value of name ("cid=", "root=") in the URL's query: true with *value
// and *length set (up to the next '&' or the end).
bool mqttQueryParam(const char *url, const char *name, const char **value, size_t *length);
// The topic into out (size bytes, terminated); returns its length.
size_t mqttTopic(char *out, size_t size, const char *root, size_t rootLength, const char *device, const char *function,
                 const char *suffix);

// The answer to CONNECT in data[0..n): 1 accepted, 0 incomplete (fewer
// than 2 bytes, or a CONNACK not yet whole), -1 refused with *error the
// callback's text ("incorrect user/password" for return codes 4 and 5,
// "Unsupported MQTT packet" otherwise, also for any packet but CONNACK).
int mqttConnackResult(const uint8_t *data, size_t n, const char **error);

// The per-device bitmaps of changed functions that the publisher sends
// (deviceIndex 0..255, functionIndex 0..15): marked by the notification
// stream while the engine publishes, each bit cleared once published.
void mqttMarkChanged(int deviceIndex, int functionIndex);
uint16_t mqttChangedFunctions(int deviceIndex);
// Clears every device's bitmap.
void mqttClearChanges();

// Installs the three steps into the engine (callbackMqttHooks). Before the
// callback thread starts.
void callbackInstallMqtt();
