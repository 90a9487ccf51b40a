// Reduced copies of JPEG pictures (thumbnails and smaller variants). The
// decoder's DCT scaling does the bulk of the reduction, so a large photo is
// never decoded at full size; a final resample gives the exact size.
// The calls are blocking and keep no state: they may run on any thread.
#pragma once

#include <cstdint>

// The JPEG_TN box: thumbnails fit into 160 x 160.
constexpr uint32_t JPEG_TN_BOX = 160;
// Pictures above this many pixels are refused: decoding a progressive one
// needs memory in proportion to its full size, whatever the scale.
constexpr uint64_t JPEG_SCALE_MAX_PIXELS = 64ull * 1024 * 1024;

// The size that width x height takes when fitted into box_w x box_h with the
// same proportions; never larger than the picture, at least 1 x 1.
void jpeg_fit_box(uint32_t width, uint32_t height, uint32_t box_w, uint32_t box_h, uint32_t* out_w,
                  uint32_t* out_h);

// Decodes the JPEG at src and writes it as a new JPEG of exactly width x
// height at dst (an existing file there is replaced). MEDIA_OK;
// MEDIA_ERR_OPEN when src cannot be read or dst cannot be made; MEDIA_ERR_READ
// when src is empty or too big to read; MEDIA_ERR_GENERAL when src does not
// decode cleanly (truncated, corrupt, an unsupported colour space, more than
// JPEG_SCALE_MAX_PIXELS) or dst cannot be written in full; MEDIA_ERR_NOMEM.
// On any failure dst does not exist afterwards.
int jpeg_scale_file(const char* src, const char* dst, uint32_t width, uint32_t height);

// The same with the size fitted into a box (jpeg_fit_box); the size written
// goes to out_w and out_h (either may be null).
int jpeg_scale_box(const char* src, const char* dst, uint32_t box_w, uint32_t box_h, uint32_t* out_w,
                   uint32_t* out_h);

// The same for a JPEG held in length bytes at offset of src, such as a cover
// embedded in an audio file (album_art_ref); MEDIA_ERR_READ also when the
// range runs past the end of the file.
int jpeg_scale_range_box(const char* src, uint64_t offset, uint64_t length, const char* dst, uint32_t box_w,
                         uint32_t box_h, uint32_t* out_w, uint32_t* out_h);
