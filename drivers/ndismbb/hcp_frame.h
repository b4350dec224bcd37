// HCP frame layout as the network driver writes and reads it on its control channel: the multiplexing
// header, the control and service headers, the message header and TLVs. All fields are little-endian.
#pragma once

#include <ndis.h>

#define HCP_IFTYPE 0x01

// Mux control flags.
#define HCP_MUX_FLAGS_HOST 0x00
#define HCP_MUX_FLAGS_DEVICE 0x80

// Service types.
#define HCP_SVC_CTL 0
#define HCP_SVC_WDS 1
#define HCP_SVC_DMS 2
#define HCP_SVC_NAS 3
#define HCP_SVC_QOS 4
#define HCP_SVC_WMS 5
#define HCP_SVC_PDS 6
#define HCP_SVC_AUTH 7
#define HCP_SVC_CAT 224
#define HCP_SVC_RMS 225
#define HCP_SVC_OMA 226

#define HCP_BROADCAST_CLIENT_ID 0xFF

// Control-service header flags.
#define HCP_CTL_FLAG_REQUEST 0x00
#define HCP_CTL_FLAG_RESPONSE 0x01
#define HCP_CTL_FLAG_INDICATION 0x02

// Service header flags: bit 0 compound, bits 1-2 the message kind.
#define HCP_SVC_FLAG_COMPOUND 0x01
#define HCP_SVC_KIND_MASK 0x06
#define HCP_SVC_KIND_REQUEST 0x00
#define HCP_SVC_KIND_RESPONSE 0x02
#define HCP_SVC_KIND_INDICATION 0x04

#define HCP_TLV_RESULT 0x02

#pragma pack(push, 1)

typedef struct _HCP_MUX_HEADER {
    UCHAR IfType;        // always HCP_IFTYPE
    USHORT Length;       // frame length minus 1
    UCHAR CtlFlags;      // HCP_MUX_FLAGS_*
    UCHAR ServiceType;
    UCHAR ClientId;
} HCP_MUX_HEADER, *PHCP_MUX_HEADER;

typedef struct _HCP_CTL_HEADER {
    UCHAR CtlFlags;      // HCP_CTL_FLAG_*
    UCHAR TransactionId;
} HCP_CTL_HEADER, *PHCP_CTL_HEADER;

typedef struct _HCP_SERVICE_HEADER {
    UCHAR CtlFlags;      // HCP_SVC_FLAG_COMPOUND | HCP_SVC_KIND_*
    USHORT TransactionId;
} HCP_SERVICE_HEADER, *PHCP_SERVICE_HEADER;

typedef struct _HCP_MESSAGE_HEADER {
    USHORT MessageId;
    USHORT TlvLength;    // bytes of TLVs after this header
} HCP_MESSAGE_HEADER, *PHCP_MESSAGE_HEADER;

typedef struct _HCP_TLV {
    UCHAR Type;
    USHORT Length;
    UCHAR Value[1];
} HCP_TLV, *PHCP_TLV;

#pragma pack(pop)

#define HCP_MUX_HEADER_SIZE 6u
#define HCP_CTL_HEADER_SIZE 2u
#define HCP_SERVICE_HEADER_SIZE 3u
#define HCP_MESSAGE_HEADER_SIZE 4u
#define HCP_TLV_HEADER_SIZE 3u

// Frame offsets of the message header.
#define HCP_CTL_MESSAGE_OFFSET (HCP_MUX_HEADER_SIZE + HCP_CTL_HEADER_SIZE)          // 8
#define HCP_SERVICE_MESSAGE_OFFSET (HCP_MUX_HEADER_SIZE + HCP_SERVICE_HEADER_SIZE)  // 9

// Fixed places in a response message (offsets from the message header).
#define HCP_MSG_RESULT_TLV_TYPE 4
#define HCP_MSG_RESULT_TLV_LENGTH 5
#define HCP_MSG_RESULT 7
#define HCP_MSG_ERROR 9
#define HCP_MSG_SECOND_TLV_TYPE 11
#define HCP_MSG_SECOND_TLV_LENGTH 12
#define HCP_MSG_SECOND_TLV_VALUE 14

// A service request without TLVs: 13 bytes, mux length 12.
#define HCP_MIN_SERVICE_REQUEST_SIZE (HCP_SERVICE_MESSAGE_OFFSET + HCP_MESSAGE_HEADER_SIZE)

#define HCP_REQUEST_FRAME_CAPACITY 4108u

// One framed service request with its bookkeeping; attached to a request slot until its response arrives.
typedef struct _HCP_REQUEST_BLOCK {
    LIST_ENTRY Link;
    ULONG Tag;           // adapter-wide number its send completion names it by
    LONGLONG Deadline;   // interrupt time its answer is due by; 0 until it is sent
    LONGLONG SendAt;     // interrupt time a delayed request goes out (the worker sends it); 0: none
    ULONG FrameLength;   // mux length + 1
    UCHAR Frame[HCP_REQUEST_FRAME_CAPACITY];
} HCP_REQUEST_BLOCK, *PHCP_REQUEST_BLOCK;

// The mux header of a frame the host sends; FrameLength counts the whole frame, the header's own length is one
// less.
inline void HcpWriteMuxHeader(UCHAR* frame, ULONG frameLength, UCHAR service, UCHAR clientId)
{
    PHCP_MUX_HEADER mux = (PHCP_MUX_HEADER)frame;
    mux->IfType = HCP_IFTYPE;
    mux->Length = (USHORT)(frameLength - 1);
    mux->CtlFlags = HCP_MUX_FLAGS_HOST;
    mux->ServiceType = service;
    mux->ClientId = clientId;
}
inline void HcpSetFrameLength(UCHAR* frame, ULONG frameLength) { ((PHCP_MUX_HEADER)frame)->Length = (USHORT)(frameLength - 1); }
inline ULONG HcpFrameLength(const UCHAR* frame) { return (ULONG)((const HCP_MUX_HEADER*)frame)->Length + 1; }

// Little-endian field access that never depends on alignment.
inline USHORT HcpReadU16(const UCHAR* p) { return (USHORT)(p[0] | (p[1] << 8)); }
inline void HcpWriteU16(UCHAR* p, USHORT v)
{
    p[0] = (UCHAR)(v & 0xFF);
    p[1] = (UCHAR)(v >> 8);
}
inline ULONG HcpLoadU32(const UCHAR* p) { return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24); }
inline void HcpWriteU32(UCHAR* p, ULONG v)
{
    HcpWriteU16(p, (USHORT)(v & 0xFFFF));
    HcpWriteU16(p + 2, (USHORT)(v >> 16));
}
