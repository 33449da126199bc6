// Storage start-up: everything the hub's server keeps as if it were a
// device's non-volatile storage, prepared once before the channels and the
// HTTP server start: the emulated flash filled and the web image copied to
// the filesystem's first bank, the open-file slots, the filesystem mounted,
// the user-files container imported, then the persisted settings (their
// lock, empty copy and log, block offsets) restored.
#pragma once

#include <cstddef>
#include <cstdint>

struct HubStorageOptions {
    const char *const *webRoots; // -r folders, searched before the flash
    int webRootCount;
    const char *containerPath; // -F, null for none
};

// The web image compiled into the program (generated from web/).
extern const uint8_t kWebImage[];
extern const uint32_t kWebImageSize;

// Environment variable naming an image file that replaces the compiled-in
// image (tests).
constexpr const char *WEB_IMAGE_ENV = "NODEHARBOR_WEB_IMAGE";

// Runs the storage start-up in its order (see above).
void HubOsInit(const HubStorageOptions &options);

// Fills the flash with 0xFF and copies the image to the start of the
// filesystem's first bank: 0, or -1 (logged, nothing copied) when it is
// larger than the filesystem.
int StorageLoadImage(const uint8_t *image, size_t size);
