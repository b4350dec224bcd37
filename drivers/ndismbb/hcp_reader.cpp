// The bounded reader of device data and the message checks built on it; the TLV writer of the builders.
#include "hcp_client.h"

void HcpReaderInit(PHCP_READER reader, const void* data, ULONG length)
{
    reader->Data = (const UCHAR*)data;
    // NULL data makes an empty reader, from which any read of one byte or more fails.
    reader->Length = data != NULL ? length : 0;
    reader->Offset = 0;
    reader->Failed = FALSE;
}

ULONG HcpReaderRemaining(const HCP_READER* reader) { return reader->Length - reader->Offset; }

// The other reads go through here. A failure is sticky: later reads fail even if bytes remain. A
// failed read moves no offset and writes no output.
BOOLEAN HcpReadBytes(PHCP_READER reader, ULONG length, const UCHAR** bytes)
{
    // Comparing with what remains avoids a wrapping sum: at offset 8 of 10, a length of 0xFFFFFFFF
    // would add up to 7 and seem to fit, but it is more than the 2 left.
    if (reader->Failed || length > HcpReaderRemaining(reader)) {
        reader->Failed = TRUE;
        return FALSE;
    }
    if (bytes != NULL) {
        *bytes = reader->Data + reader->Offset;
    }
    reader->Offset += length;
    return TRUE;
}

BOOLEAN HcpReadU8(PHCP_READER reader, PUCHAR value)
{
    const UCHAR* p;
    if (!HcpReadBytes(reader, 1, &p)) {
        return FALSE;
    }
    *value = p[0];
    return TRUE;
}

BOOLEAN HcpReadU16(PHCP_READER reader, PUSHORT value)
{
    const UCHAR* p;
    if (!HcpReadBytes(reader, 2, &p)) {
        return FALSE;
    }
    *value = HcpReadU16(p);
    return TRUE;
}

// Low byte first: 78 56 34 12 gives 0x12345678. Reading byte by byte also needs no alignment.
BOOLEAN HcpReadU32(PHCP_READER reader, PULONG value)
{
    const UCHAR* p;
    if (!HcpReadBytes(reader, 4, &p)) {
        return FALSE;
    }
    *value = (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
    return TRUE;
}

// Header inside `available`, TLVs inside the TLV length, and each TLV's length inside what is left.
BOOLEAN HcpMessageIsWellFormed(const UCHAR* message, ULONG available)
{
    HCP_READER reader;
    USHORT messageId, tlvLength;
    const UCHAR* tlvs;

    HcpReaderInit(&reader, message, available);
    if (!HcpReadU16(&reader, &messageId) || !HcpReadU16(&reader, &tlvLength) ||
        !HcpReadBytes(&reader, tlvLength, &tlvs)) {
        return FALSE;
    }
    // Restarts on the TLV area alone, so bytes after it in the buffer are ignored.
    HcpReaderInit(&reader, tlvs, tlvLength);
    // Each round takes at least 3 bytes, so the loop ends. One or two bytes left over cannot form
    // a TLV header and fail the message.
    while (HcpReaderRemaining(&reader) > 0) {
        UCHAR type;
        USHORT length;
        if (!HcpReadU8(&reader, &type) || !HcpReadU16(&reader, &length) || !HcpReadBytes(&reader, length, NULL)) {
            return FALSE;
        }
    }
    return TRUE;
}

// The offset is a cursor counted from the first TLV: start at 0 and pass it back unchanged. A TLV
// with 4 value bytes at 0 moves it to 7; on FALSE it stays put.
BOOLEAN HcpMessageNextTlv(PHCP_MESSAGE_HEADER message, PULONG offset, PUCHAR type, PHCP_READER value)
{
    HCP_READER reader;
    USHORT length;
    const UCHAR* bytes;

    if (message == NULL) {
        return FALSE;
    }
    // A checked message: 4 + TlvLength bytes are there.
    HcpReaderInit(&reader, (const UCHAR*)message + HCP_MESSAGE_HEADER_SIZE, HcpReadU16((const UCHAR*)message + 2));
    if (!HcpReadBytes(&reader, *offset, NULL) || !HcpReadU8(&reader, type) || !HcpReadU16(&reader, &length) ||
        !HcpReadBytes(&reader, length, &bytes)) {
        return FALSE;
    }
    // The value points into the message and is not copied, so it lives no longer than the message.
    HcpReaderInit(value, bytes, length);
    *offset = reader.Offset;
    return TRUE;
}

BOOLEAN HcpMessageFindTlv(PHCP_MESSAGE_HEADER message, UCHAR type, PHCP_READER value)
{
    ULONG offset = 0;
    UCHAR found;
    while (HcpMessageNextTlv(message, &offset, &found, value)) {
        if (found == type) {
            return TRUE;
        }
    }
    // The walk leaves the last TLV it passed in value; emptying it keeps that from being taken for
    // a match.
    HcpReaderInit(value, NULL, 0);
    return FALSE;
}

// The result TLV must come first and hold exactly two 16-bit values. On FALSE the outputs are
// untouched, so callers preset result to 1, a failure.
BOOLEAN HcpMessageResult(PHCP_MESSAGE_HEADER message, PUSHORT result, PUSHORT error)
{
    ULONG offset = 0;
    UCHAR type;
    HCP_READER value;
    if (!HcpMessageNextTlv(message, &offset, &type, &value) || type != HCP_TLV_RESULT || value.Length != 4) {
        return FALSE;
    }
    HcpReadU16(&value, result);
    HcpReadU16(&value, error);
    return TRUE;
}

BOOLEAN HcpMessageSucceeded(PHCP_MESSAGE_HEADER message)
{
    USHORT result = 1, error = 0;
    return (BOOLEAN)(HcpMessageResult(message, &result, &error) && result == 0);
}

// ---- TLV writer

BOOLEAN HcpAppendTlv(PHCP_MESSAGE_HEADER message, UCHAR type, const void* value, USHORT length)
{
    PUCHAR base = (PUCHAR)message;
    USHORT used = HcpReadU16(base + 2);
    // The length field doubles as an overflow mark. Once set it makes later appends fail too, so a
    // builder cannot send a message that lacks a TLV.
    if (used == HCP_TLV_OVERFLOW || (ULONG)used + HCP_TLV_HEADER_SIZE + length > HCP_MAX_TLV_BYTES) {
        HcpWriteU16(base + 2, HCP_TLV_OVERFLOW);
        return FALSE;
    }
    PUCHAR tlv = base + HCP_MESSAGE_HEADER_SIZE + used;
    tlv[0] = type;
    HcpWriteU16(tlv + 1, length);
    if (length > 0) {
        RtlCopyMemory(tlv + HCP_TLV_HEADER_SIZE, value, length);
    }
    HcpWriteU16(base + 2, (USHORT)(used + HCP_TLV_HEADER_SIZE + length));
    return TRUE;
}

BOOLEAN HcpAppendTlvU8(PHCP_MESSAGE_HEADER message, UCHAR type, UCHAR value)
{
    return HcpAppendTlv(message, type, &value, 1);
}

BOOLEAN HcpAppendTlvU32(PHCP_MESSAGE_HEADER message, UCHAR type, ULONG value)
{
    UCHAR bytes[4] = {(UCHAR)value, (UCHAR)(value >> 8), (UCHAR)(value >> 16), (UCHAR)(value >> 24)};
    return HcpAppendTlv(message, type, bytes, sizeof(bytes));
}
