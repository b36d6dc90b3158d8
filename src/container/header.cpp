// The container header, read and written in memory.
#include <cstring>

#include "container/container.h"

static uint32_t get_be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

static void put_be32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

int32_t parse_header(const uint8_t raw[QVZ_HEADER_SIZE], qvz_header* h)
{
    memcpy(h->magic, raw, 4);
    memcpy(h->ext, raw + 4, 4);
    h->packed_size = get_be32(raw + 8);
    h->unpacked_size = get_be32(raw + 12);
    // Compared as unsigned 32-bit values: a top bit set is too large.
    if (memcmp(raw, QVZ_MAGIC, 4) != 0)
        return QVZ_ERR_MAGIC;
    if (h->packed_size > QVZ_MAX_SIZE || h->unpacked_size > QVZ_MAX_SIZE)
        return QVZ_ERR_SIZE;
    return QVZ_OK;
}

void write_header(uint8_t raw[QVZ_HEADER_SIZE], const char ext[4], uint32_t packed,
                  uint32_t unpacked)
{
    memcpy(raw, QVZ_MAGIC, 4);
    memcpy(raw + 4, ext, 4);
    put_be32(raw + 8, packed);
    put_be32(raw + 12, unpacked);
}
