// Fuzzes the service-message view and the field parser with the delivered tables (loaded once): the first
// byte picks the protocol type, the rest is a received message; its TLVs are decoded, and the bytes are also
// read as the payload of one entity, picked by the second and third bytes (the fuzzer reaches every entity
// over its inputs, each input one parse rather than one per entity).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "data_parser.h"
#include "hcpdb_resources.h"
#include "service_message.h"

using namespace geobridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static cCoreDatabase* database = [] {
        auto* db = new cCoreDatabase;
        db->LoadFromResources(GetLibraryModule(), kHcpdbResourceType);
        return db;
    }();
    if (size < 2) {
        return 0;
    }
    const int32_t protocolType = 11 + data[0] % 24;
    sProtocolBuffer message(new sSharedBuffer(data + 1, static_cast<uint32_t>(size - 1), protocolType));
    for (const auto& record : ParseServiceMessage(message)) {
        cDataParser parser(*database, message, record.key, record.data, record.length);
        parser.ReadAllFields();
    }
    // Any bytes against one entity, through a valid indication that holds them.
    static const std::vector<EntityKey> keys = [] {
        std::vector<EntityKey> list;
        for (const auto& [key, entity] : database->GetEntityTable()) {
            list.push_back(key);
        }
        return list;
    }();
    static const uint8_t kIndication[] = {0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    static const sProtocolBuffer holder(new sSharedBuffer(kIndication, sizeof kIndication, 23));
    if (!keys.empty() && size >= 3) {
        const EntityKey& key = keys[(data[1] | (size_t{data[2]} << 8)) % keys.size()];
        cDataParser parser(*database, holder, key, data + 1, static_cast<uint32_t>(size - 1));
        parser.ReadAllFields(data[0] & 1, data[0] & 2);
    }
    return 0;
}
