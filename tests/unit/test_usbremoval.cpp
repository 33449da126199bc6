// USB detection taken back from a running library ("usb" given to
// qApiRemoveHub): the devices go, the transport is released with its
// single-instance guard, and "usb" can be registered again.
#include "device_rig.h"
#include "qapi/qhub.h"

#include <gtest/gtest.h>

#include <string>

using namespace devtest;
using usbtest::countLogged;

TEST(UsbRemoval, RemovingUsbUnplugsReleasesAndAllowsItAgain)
{
    DeviceRig rig;
    const std::string serial = "SIMREMV1-00001";
    rig.plugAndStart(serial);
    ASSERT_EQ(snapshot(&Recorded::arrivals), std::vector<std::string>{serial});

    qApiRemoveHub("usb");
    qApiContext *ctx = qApiCtx.load();
    EXPECT_EQ(snapshot(&Recorded::removals), std::vector<std::string>{serial});
    EXPECT_EQ(DeviceRig::indexOf(serial), -1);
    EXPECT_EQ(ctx->detectFlags.load() & Q_DETECT_USB, 0u);
    EXPECT_EQ(ctx->usbDevices.load(), nullptr);
    EXPECT_EQ(ctx->hidBackend, nullptr);
    // The device's I/O was stopped: its connection is gone.
    EXPECT_TRUE(usbtest::waitUntil([&] { return rig.simLogged(serial + " host closed its connection"); }));

    // Without detection an update sees no USB device; a second removal
    // changes nothing.
    rig.refresh();
    qApiRemoveHub("usb");
    EXPECT_EQ(snapshot(&Recorded::arrivals).size(), 1u);
    EXPECT_EQ(snapshot(&Recorded::removals).size(), 1u);

    // The guard was given back: "usb" registers again, the device returns.
    ASSERT_EQ(qApiAddHub("usb", rig.err), 0) << rig.err;
    rig.refresh();
    EXPECT_EQ(countLogged("Device " + serial + " plugged\n"), 2);
    EXPECT_EQ(snapshot(&Recorded::arrivals), (std::vector<std::string>{serial, serial}));
}
