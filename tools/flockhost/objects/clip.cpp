// GIF frames through giflib (each frame only the rectangle that changed, unchanged pixels
// transparent) and PNG through Cairo, both written through one stdio stream.
#include "clip.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "shade.hpp"

namespace flockhost::tools {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

void noteError(Clip& clip, const std::string& why) {
  // Only the first reason is kept, because later failures are usually consequences of it. A reason
  // from the system noted in writeBytes therefore outlasts the more general one a caller adds
  // afterwards.
  if (clip.error.empty()) clip.error = why;
}

size_t writeBytes(Clip& clip, const void* data, size_t size) {
  const size_t written = std::fwrite(data, 1, size, clip.file);
  if (written != size) noteError(clip, std::strerror(errno));
  return written;
}

// giflib hands back the pointer given to EGifOpen as UserData, here the Clip. It takes a count
// smaller than the size it asked for as a failed write.
int gifOutput(GifFileType* gif, const GifByteType* data, int size) {
  Clip& clip = *static_cast<Clip*>(gif->UserData);
  return static_cast<int>(writeBytes(clip, data, static_cast<size_t>(size)));
}

cairo_status_t pngOutput(void* closure, const unsigned char* data, unsigned int size) {
  Clip& clip = *static_cast<Clip*>(closure);
  return writeBytes(clip, data, size) == size ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

// GifErrorString gives null for a code it does not know, so the bare number is shown instead.
std::string gifError(int code) {
  const char* text = GifErrorString(code);
  return text ? text : "GIF error " + std::to_string(code);
}

bool gifHeader(Clip& clip) {
  const auto& colours = palette();
  // GifMakeMapObject accepts only a power of two as the count, so kPaletteSize must be one.
  GifColorType map[kPaletteSize];
  for (int i = 0; i < kPaletteSize; ++i) {
    map[i] = {colours[i][0], colours[i][1], colours[i][2]};
  }
  ColorMapObject* colourMap = GifMakeMapObject(kPaletteSize, map);
  if (!colourMap) return false;
  // The version must be set before the screen descriptor, since that call writes the file's
  // signature.
  EGifSetGifVersion(clip.gif, true);
  const bool ok = EGifPutScreenDesc(clip.gif, clip.width, clip.height, 8, 0, colourMap) == GIF_OK;
  // giflib copied the map into its own record, so this one is freed whether or not the call
  // succeeded.
  GifFreeMapObject(colourMap);
  if (!ok) return false;
  // Loop for ever.
  static const GifByteType kApp[] = "NETSCAPE2.0";
  static const GifByteType kLoop[] = {1, 0, 0};
  return EGifPutExtensionLeader(clip.gif, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
         EGifPutExtensionBlock(clip.gif, 11, kApp) == GIF_OK &&
         EGifPutExtensionBlock(clip.gif, 3, kLoop) == GIF_OK &&
         EGifPutExtensionTrailer(clip.gif) == GIF_OK;
}

struct Rect {
  int left, top, width, height;
};

// The smallest rectangle holding every pixel that differs from the frame before (the whole
// image for the first frame); one pixel when nothing changed, as a GIF image is never empty.
Rect changedRect(const Clip& clip) {
  if (clip.frames == 0) return {0, 0, clip.width, clip.height};
  // The bounds start inside out, so the first differing pixel sets all four, and a right still at
  // -1 means that nothing differed. Pixels (3, 5) and (7, 6) alone give left 3, right 7, top 5 and
  // bottom 6, hence the rectangle {3, 5, 5, 2}.
  int left = clip.width, right = -1, top = clip.height, bottom = -1;
  for (int y = 0; y < clip.height; ++y) {
    const size_t row = static_cast<size_t>(y) * static_cast<size_t>(clip.width);
    for (int x = 0; x < clip.width; ++x) {
      if (clip.current[row + static_cast<size_t>(x)] !=
          clip.previous[row + static_cast<size_t>(x)]) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
  }
  if (right < 0) return {0, 0, 1, 1};
  return {left, top, right - left + 1, bottom - top + 1};
}

bool gifFrame(Clip& clip) {
  const Rect r = changedRect(clip);
  GraphicsControlBlock control{};
  // The image stays on screen under the next frame, which the transparent pixels rely on to show
  // what was there.
  control.DisposalMode = DISPOSE_DO_NOT;
  control.DelayTime = kFrameDelay;
  control.TransparentColor = clip.frames == 0 ? NO_TRANSPARENT_COLOR : kTransparentIndex;
  GifByteType extension[4];
  const size_t length = EGifGCBToExtension(&control, extension);
  if (EGifPutExtension(clip.gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension) !=
          GIF_OK ||
      EGifPutImageDesc(clip.gif, r.left, r.top, r.width, r.height, false, nullptr) != GIF_OK) {
    return false;
  }
  clip.changed.resize(static_cast<size_t>(r.width));
  for (int y = r.top; y < r.top + r.height; ++y) {
    const size_t row = static_cast<size_t>(y) * static_cast<size_t>(clip.width);
    for (int x = 0; x < r.width; ++x) {
      const size_t at = row + static_cast<size_t>(r.left + x);
      // The first frame has nothing beneath it, so each of its pixels is written with its own
      // index.
      const bool same = clip.frames > 0 && clip.current[at] == clip.previous[at];
      clip.changed[static_cast<size_t>(x)] = same ? kTransparentIndex : clip.current[at];
    }
    if (EGifPutLine(clip.gif, clip.changed.data(), r.width) != GIF_OK) return false;
  }
  return true;
}

void removePart(Clip& clip) {
  if (clip.gif) {
    int code = 0;
    EGifCloseFile(clip.gif, &code);
    clip.gif = nullptr;
  }
  if (clip.file) {
    std::fclose(clip.file);
    clip.file = nullptr;
  }
  std::error_code ec;
  std::filesystem::remove(clip.partPath, ec);
}

}  // namespace

bool clipFormatOf(const std::string& path, ClipFormat& format) {
  // The extension includes its dot, so "a.GIF" gives ".gif". A file named just ".gif" has no
  // extension and is refused, with format left as it was.
  const std::string extension = lower(std::filesystem::path(path).extension().string());
  if (extension == ".gif") {
    format = ClipFormat::gif;
  } else if (extension == ".png") {
    format = ClipFormat::png;
  } else {
    return false;
  }
  return true;
}

bool clipOpen(Clip& clip, const std::string& path, ClipFormat format, int width, int height,
              std::string* why) {
  // This forgets any handles the Clip held without closing them, so an earlier clip must be
  // finished first.
  clip = Clip{};
  clip.format = format;
  clip.path = path;
  clip.partPath = path + ".part";
  clip.width = width;
  clip.height = height;
  std::error_code ec;
  // Checked now because the final rename onto a folder would fail only after all the frames were
  // drawn.
  if (std::filesystem::is_directory(path, ec)) {
    *why = "it is a folder";
    return false;
  }
  clip.file = std::fopen(clip.partPath.c_str(), "wb");
  if (!clip.file) {
    *why = std::strerror(errno);
    return false;
  }
  if (format == ClipFormat::png) return true;
  int code = 0;
  // giflib keeps this address for its writes, so the Clip must not move while the GIF is open.
  clip.gif = EGifOpen(&clip, gifOutput, &code);
  if (!clip.gif || !gifHeader(clip)) {
    *why = clip.error.empty() ? gifError(clip.gif ? clip.gif->Error : code) : clip.error;
    removePart(clip);
    return false;
  }
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  clip.previous.assign(pixels, 0);
  clip.current.assign(pixels, 0);
  return true;
}

void clipQuantise(Clip& clip, const unsigned char* pixels, int stride, int top, int bottom) {
  if (clip.format != ClipFormat::gif) return;
  for (int y = top; y < bottom; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(pixels + static_cast<size_t>(y) * stride);
    uint8_t* out = clip.current.data() + static_cast<size_t>(y) * static_cast<size_t>(clip.width);
    for (int x = 0; x < clip.width; ++x) {
      const uint32_t p = row[x];
      // The casts keep the low eight bits: 0x00FF8040 gives red 0xFF, green 0x80 and blue 0x40.
      out[x] = paletteIndex(static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8),
                            static_cast<uint8_t>(p));
    }
  }
}

bool clipAddFrame(Clip& clip) {
  if (!clip.error.empty()) return false;
  if (clip.format == ClipFormat::gif) {
    if (!gifFrame(clip)) {
      noteError(clip, gifError(clip.gif->Error));
      return false;
    }
    // After the swap, current holds the older frame's indices, so every row must be quantised
    // again before the next call.
    clip.previous.swap(clip.current);
  }
  ++clip.frames;
  return true;
}

// Each step runs only while no error is noted, so the first failure leads straight to the clean-up
// at the end and PATH is not replaced.
bool clipFinish(Clip& clip, cairo_surface_t* last, std::string* why) {
  if (clip.frames == 0 && clip.error.empty()) noteError(clip, "no frame came");
  if (clip.error.empty() && clip.format == ClipFormat::gif) {
    int code = 0;
    if (EGifCloseFile(clip.gif, &code) != GIF_OK) noteError(clip, gifError(code));
    // The close releases the handle even when it fails, and clearing it keeps removePart from
    // closing it twice.
    clip.gif = nullptr;
  }
  if (clip.error.empty() && clip.format == ClipFormat::png &&
      cairo_surface_write_to_png_stream(last, pngOutput, &clip) != CAIRO_STATUS_SUCCESS) {
    noteError(clip, "the PNG could not be written");
  }
  if (clip.error.empty()) {
    // Buffered bytes may fail to reach the disk only at this flush, so it is checked before the
    // rename. errno is saved because fclose may change it.
    const bool closed = std::fflush(clip.file) == 0 && !std::ferror(clip.file);
    const int saved = errno;
    std::fclose(clip.file);
    clip.file = nullptr;
    if (!closed) noteError(clip, std::strerror(saved));
  }
  if (clip.error.empty()) {
    std::error_code ec;
    std::filesystem::rename(clip.partPath, clip.path, ec);
    if (ec) noteError(clip, ec.message());
  }
  if (!clip.error.empty()) {
    *why = clip.error;
    removePart(clip);
    return false;
  }
  return true;
}

}  // namespace flockhost::tools
