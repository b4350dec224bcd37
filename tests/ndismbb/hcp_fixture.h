// Fixture of the OID path and HCP client tests: one adapter brought up against its module, and OID
// requests built, sent and awaited as NDIS would.
#pragma once

#include <cstring>
#include <memory>

#include "hcp_client.h"
#include "kelo/sim/hcp_codec.h"
#include "miniport_fixture.h"
#include "oid_call.h"

namespace kelo::test {

class HcpTest : public MiniportTest {
protected:
    void SetUp() override
    {
        MiniportTest::SetUp();
        adapter_ = BringUp(&id_);
        ASSERT_NE(adapter_, nullptr);
        transport_ = Transport(adapter_);
        Settle();
    }

    void TearDown() override
    {
        Settle();
        EXPECT_EQ(ndis::PendingOids(id_), 0u) << "an OID was left waiting";
        MiniportTest::TearDown();
    }

    sim::HcpDevice& Device() { return Module(adapter_); }

    NDIS_STATUS Send(OidCall& call) { return ndis::OidRequest(id_, &call.request); }

    // The status the request completed with (waits, real time, bounded); nullopt when it never completed.
    std::optional<NDIS_STATUS> Completion(const OidCall& call, size_t nth = 0)
    {
        std::optional<NDIS_STATUS> found;
        Eventually([&] {
            size_t seen = 0;
            for (const auto& c : ndis::OidCompletions(id_)) {
                if (c.request == &call.request && seen++ == nth) {
                    found = c.status;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::vector<ndis::Indication> IndicationsOf(NDIS_STATUS code)
    {
        std::vector<ndis::Indication> out;
        for (const auto& i : ndis::Indications(id_)) {
            if (i.code == code) {
                out.push_back(i);
            }
        }
        return out;
    }

    // Service frames (not control) the module received since `from`.
    size_t ServiceCommandsSince(size_t from)
    {
        auto received = Device().Received();
        size_t n = 0;
        for (size_t i = from; i < received.size(); i++) {
            n += received[i].frame.service != sim::hcp::kServiceCtl;
        }
        return n;
    }

    ndis::AdapterId id_ = 0;
    PMP_ADAPTER adapter_ = nullptr;
    PDEVICE_OBJECT transport_ = nullptr;
};

} // namespace kelo::test
