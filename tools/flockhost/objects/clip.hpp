// The file a drawing object writes: an animated GIF of every frame, or a PNG of the last one.
// Frames go into a part file beside FILE ("FILE.part"), which replaces FILE only once it is
// complete, so FILE is never left half written.
#pragma once

#include <cairo.h>
#include <gif_lib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace flockhost::tools {

enum class ClipFormat { gif, png };

constexpr int kFrameDelay = 4;  // hundredths of a second a GIF frame shows: 25 frames a second

struct Clip {
  ClipFormat format = ClipFormat::gif;
  std::string path, partPath;
  int width = 0, height = 0;
  std::FILE* file = nullptr;
  GifFileType* gif = nullptr;
  std::vector<uint8_t> previous, current;  // palette indices: the frame before, this one
  std::vector<uint8_t> changed;            // this frame's changed rectangle, row by row
  long frames = 0;
  std::string error;  // why writing failed; once set, frames are no longer written
};

// The format PATH's extension asks for (.gif or .png, in any case); false for another.
bool clipFormatOf(const std::string& path, ClipFormat& format);
// Opens the part file and, for a GIF, writes its header; false with *why.
bool clipOpen(Clip& clip, const std::string& path, ClipFormat format, int width, int height,
              std::string* why);
// Rows TOP to BOTTOM - 1 of the next frame, from 32-bit pixels 0x00RRGGBB, STRIDE bytes a row
// (of the whole image). Separate rows may be given from separate threads at once.
void clipQuantise(Clip& clip, const unsigned char* pixels, int stride, int top, int bottom);
// Adds the frame whose rows clipQuantise was given. False once writing has failed (clip.error
// says why).
bool clipAddFrame(Clip& clip);
// Completes the file (a PNG from LAST, the image of the last frame) and moves it to PATH.
// False with *why, the part file removed, when that fails or no frame came.
bool clipFinish(Clip& clip, cairo_surface_t* last, std::string* why);

}  // namespace flockhost::tools
