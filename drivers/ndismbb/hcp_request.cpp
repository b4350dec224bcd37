// Service requests: transaction numbering, the request block, the mux header of prebuilt messages.
#include "hcp_client.h"

USHORT HCP_NextServiceTransaction(PMP_ADAPTER adapter)
{
    return (USHORT)InterlockedIncrement(&adapter->ServiceTransaction);
}

UCHAR HCP_NextControlTransaction(PMP_ADAPTER adapter)
{
    return (UCHAR)InterlockedIncrement(&adapter->ControlTransaction);
}

void HCP_WriteRequestHeaders(PMP_ADAPTER adapter, PUCHAR frame, UCHAR service, USHORT messageId)
{
    PHCP_SERVICE_HEADER header = (PHCP_SERVICE_HEADER)(frame + HCP_MUX_HEADER_SIZE);
    PHCP_MESSAGE_HEADER message = (PHCP_MESSAGE_HEADER)(frame + HCP_SERVICE_MESSAGE_OFFSET);

    HcpWriteMuxHeader(frame, HCP_MIN_SERVICE_REQUEST_SIZE, service, MPClientId(adapter, service));
    header->CtlFlags = HCP_SVC_KIND_REQUEST;
    header->TransactionId = HCP_NextServiceTransaction(adapter);
    message->MessageId = messageId;
    message->TlvLength = 0;
}

// Returns the frame length, 0 when nothing was built (no slot and no send, no memory, builder overflow).
ULONG HCP_SendRequest(PMP_ADAPTER adapter, PMP_REQUEST_SLOT slot, UCHAR service, USHORT messageId,
                      HCP_TLV_BUILDER builder, UCHAR sendNow)
{
    ULONG length = 0;
    PHCP_REQUEST_BLOCK block = NULL;

    do {
        if (slot == NULL && !sendNow) {
            break;
        }
        block = (PHCP_REQUEST_BLOCK)ExAllocatePoolWithTag(NonPagedPool, sizeof(HCP_REQUEST_BLOCK), MP_TAG_ADAPTER);
        if (block == NULL) {
            MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "no memory for HCP request 0x%02X", messageId);
            break;
        }
        HCP_WriteRequestHeaders(adapter, block->Frame, service, messageId);
        PHCP_MESSAGE_HEADER message = (PHCP_MESSAGE_HEADER)(block->Frame + HCP_SERVICE_MESSAGE_OFFSET);
        if (builder != NULL) {
            USHORT tlvs = builder(adapter, slot, message);
            if (tlvs == HCP_TLV_OVERFLOW || tlvs > HCP_MAX_TLV_BYTES) {
                MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "HCP request 0x%02X too large", messageId);
                break;
            }
            HcpSetFrameLength(block->Frame, HCP_MIN_SERVICE_REQUEST_SIZE + tlvs);
        }
        block->FrameLength = HcpFrameLength(block->Frame);
        block->Tag = (ULONG)InterlockedIncrement(&adapter->RequestTags);
        block->Deadline = 0;
        block->SendAt = 0;
        ULONG frameLength = block->FrameLength;
        ULONG tag = block->Tag;
        PUCHAR frame = block->Frame;
        // On the slot before it is queued, so that its answer or its failed send finds it there; a slot that
        // has already been ended takes no request.
        BOOLEAN send = (BOOLEAN)(sendNow != 0);
        if (slot != NULL) {
            if (!MPAttachSlotRequest(adapter, slot, block, &send)) {
                MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "HCP request 0x%02X: its slot has ended", messageId);
                break;
            }
            block = NULL;
        }
        // A slot learns of a failed send of its request, so that it is answered, never left waiting.
        if (send && MPQueueHcpMessageEx(adapter, frame, frameLength, slot != NULL ? MPSlotSendDone : NULL, slot,
                                           tag) != STATUS_PENDING) {
            MPTrace(adapter, MP_TRACE_HCP, MP_LEVEL_ERROR, "HCP request 0x%02X not queued", messageId);
            if (slot != NULL) {
                MPDetachSlotRequest(adapter, slot, tag);
            }
            break;
        }
        length = frameLength;
    } while (FALSE);
    if (block != NULL) {
        HCP_FreeRequestBlock(block);
    }
    return length;
}

void HCP_BuildMuxHeader(PMP_ADAPTER adapter, UCHAR service, UCHAR clientId, const void* message, ULONG messageLength,
                        PUCHAR output)
{
    output[0] = HCP_IFTYPE;
    HcpWriteU16(output + 1, (USHORT)(messageLength + HCP_MUX_HEADER_SIZE - 1));
    output[3] = HCP_MUX_FLAGS_HOST;
    output[4] = service;
    output[5] = clientId;
    RtlMoveMemory(output + HCP_MUX_HEADER_SIZE, message, messageLength);
}

// A request's secrets (a PIN, a key, a password) lie in its TLVs, which HcpAppendTlv alone writes, each inside
// the message's TLV length as it then records it: the frame is wiped up to there. A builder that overflowed
// left that length marked, with its TLVs so far written: the whole frame is wiped.
void HCP_FreeRequestBlock(PHCP_REQUEST_BLOCK block)
{
    const USHORT tlvs = HcpReadU16(block->Frame + HCP_SERVICE_MESSAGE_OFFSET + 2);
    RtlSecureZeroMemory(block->Frame, tlvs <= HCP_MAX_TLV_BYTES ? HCP_MIN_SERVICE_REQUEST_SIZE + tlvs
                                                                : sizeof(block->Frame));
    ExFreePoolWithTag(block, MP_TAG_ADAPTER);
}

void HCP_FreeSlotRequests(PMP_REQUEST_SLOT slot)
{
    while (!IsListEmpty(&slot->RequestBlocks)) {
        HCP_FreeRequestBlock(CONTAINING_RECORD(RemoveHeadList(&slot->RequestBlocks), HCP_REQUEST_BLOCK, Link));
    }
}
