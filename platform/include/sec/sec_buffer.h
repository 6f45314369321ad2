/* The family's security buffer: a length and a block of bytes (host tokens, keys,
 * signatures). Who allocates a buffer's value says how it is released; buffers made by the
 * security libraries are released with sec_release_buffer (sec/sec.h). */
#ifndef SEC_SEC_BUFFER_H
#define SEC_SEC_BUFFER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sec_buffer_s {
    size_t length;
    void* value;
} sec_buffer_desc, *sec_buffer_t;

#ifdef __cplusplus
}
#endif

#endif
