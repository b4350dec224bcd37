// Fixture of the HCP device tests: a device, one-frame exchanges and client-id helpers.
#pragma once

#include "kelo/sim/hcp_codec.h"
#include "kelo/sim/hcp_device.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kelo::sim::test {

// Taking int values lets callers mix hex literals with uint8_t variables without casts; the cast
// keeps the low 8 bits of each.
inline std::vector<uint8_t> Bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int v : values) {
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

class HcpDeviceTest : public ::testing::Test {
protected:
    HcpDeviceTest() { Reset(HcpDeviceConfig{}); }

    // Replaces the device, so client ids obtained before belong to the old one and must be
    // requested again. The transaction counter runs on.
    void Reset(HcpDeviceConfig config)
    {
        device_ = std::make_unique<HcpDevice>(std::move(config));
        // Counts the device's calls; tests that check the count zero it first, since ordinary
        // answers are notified too.
        device_->onResponseAvailable = [this] { ++notifications_; };
        notifications_ = 0;
    }

    HcpDevice& Device() { return *device_; }

    void Send(const std::vector<uint8_t>& frame) { device_->OnEncapsulatedCommand(frame.data(), frame.size()); }

    // The oldest available frame, empty when none.
    std::vector<uint8_t> Take()
    {
        // Larger than the biggest possible frame: the 16-bit mux length counts what follows the
        // first byte, so a frame has at most 65536 bytes.
        std::vector<uint8_t> buffer(70000);
        buffer.resize(device_->TakeResponse(buffer.data(), buffer.size()));
        return buffer;
    }

    hcp::Frame Parse(const std::vector<uint8_t>& bytes)
    {
        hcp::Frame frame;
        EXPECT_EQ(hcp::ParseStatus::Ok, hcp::ParseFrame(bytes, frame)) << "frame of " << bytes.size() << " bytes";
        return frame;
    }

    // Sends one request and parses the one answer it must produce.
    hcp::Frame Exchange(const std::vector<uint8_t>& request)
    {
        Send(request);
        const std::vector<uint8_t> answer = Take();
        EXPECT_FALSE(answer.empty()) << "no answer";
        // The request must leave nothing else queued. One that also raises a report fails here,
        // and a report left over from earlier would be taken as the answer.
        EXPECT_EQ(0u, Device().AvailableResponses());
        return Parse(answer);
    }

    hcp::Frame Request(uint8_t service, uint8_t clientId, uint16_t messageId, std::vector<hcp::Tlv> tlvs = {})
    {
        // The counter is raised before use, so after the call transaction_ still holds this
        // request's id and can be passed to ExpectAnswers.
        return Exchange(hcp::BuildRequest(service, clientId, ++transaction_, messageId, std::move(tlvs)));
    }

    // Get Client ID; 0 when the device refused.
    uint8_t GetClientId(uint8_t service)
    {
        // Sent to the control service as client 0, since no id exists yet. The answer's TLV 0x01
        // holds two bytes, the service and then the new id.
        const hcp::Frame answer = Request(hcp::kServiceCtl, 0, 0x22, {hcp::U8Tlv(0x01, service)});
        const hcp::Tlv* id = answer.Find(0x01);
        if (answer.GetResult()->result != 0 || id == nullptr || id->value.size() != 2) {
            return 0;
        }
        EXPECT_EQ(service, id->value[0]);
        return id->value[1];
    }

    hcp::Result ReleaseClientId(uint8_t service, uint8_t clientId)
    {
        return *Request(hcp::kServiceCtl, 0, 0x23, {hcp::BytesTlv(0x01, {service, clientId})}).GetResult();
    }

    std::unique_ptr<HcpDevice> device_;
    size_t notifications_ = 0;
    uint16_t transaction_ = 0;
};

// Expectations on an answer: the echo of the request's header and its result TLV.
inline void ExpectAnswers(const hcp::Frame& answer, uint8_t service, uint8_t clientId, uint16_t transactionId,
                          uint16_t messageId)
{
    EXPECT_EQ(hcp::kMuxFlagsFromDevice, answer.muxFlags);
    EXPECT_EQ(service, answer.service);
    EXPECT_EQ(clientId, answer.clientId);
    EXPECT_EQ(hcp::MessageKind::Response, answer.Kind());
    EXPECT_EQ(transactionId, answer.transactionId);
    EXPECT_EQ(messageId, answer.messageId);
    // Guards tlvs[0] below. A failed ASSERT leaves only this helper, so the calling test goes on.
    ASSERT_FALSE(answer.tlvs.empty());
    EXPECT_EQ(hcp::kResultTlvType, answer.tlvs[0].type) << "the result TLV comes first";
    EXPECT_TRUE(answer.GetResult().has_value());
}

} // namespace kelo::sim::test
