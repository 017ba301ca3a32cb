// What the drawing tests share: the scratch folder of the test process, and reading back what
// record and plot wrote, with the libraries that wrote it.
#pragma once

#include <cairo.h>
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch.hpp"

namespace drawing_test {

using flocktest::readAll;
using flocktest::Result;
using flocktest::scratch;

inline std::string file(const std::string& name) {
  return (scratch() / name).string();
}

using Pixel = uint32_t;  // 0xRRGGBB

// Pixels lie row by row from the top left: in an image 100 wide, (3, 2) is pixel 203. The x and y
// asked for must lie inside the image.
struct Image {
  int width = 0, height = 0;
  std::vector<Pixel> pixels;
  Pixel at(int x, int y) const { return pixels[static_cast<size_t>(y * width + x)]; }
};

// Red 255, green 128, blue 0 packs to 0xFF8000.
inline Pixel rgb(const GifColorType& c) {
  return static_cast<Pixel>(c.Red) << 16 | static_cast<Pixel>(c.Green) << 8 | c.Blue;
}

// Every frame as it shows: each image drawn over the one before, its transparent pixels
// letting the one before through.
inline std::vector<Image> readGif(const std::string& path) {
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  if (!gif) {
    ADD_FAILURE() << path << ": " << GifErrorString(error);
    return {};
  }
  std::vector<Image> frames;
  EXPECT_EQ(DGifSlurp(gif), GIF_OK) << GifErrorString(gif->Error);
  // The canvas outlives each pass of the loop, since an image may cover only part of the screen
  // and the rest must carry over.
  Image canvas;
  canvas.width = gif->SWidth;
  canvas.height = gif->SHeight;
  canvas.pixels.assign(static_cast<size_t>(canvas.width * canvas.height),
                       rgb(gif->SColorMap->Colors[gif->SBackGroundColor]));
  for (int i = 0; i < gif->ImageCount; ++i) {
    const SavedImage& image = gif->SavedImages[i];
    GraphicsControlBlock control{};
    // Index 0 is a real palette entry, so a zeroed block alone would read as "colour 0 is
    // transparent".
    control.TransparentColor = NO_TRANSPARENT_COLOR;
    DGifSavedExtensionToGCB(gif, i, &control);
    // The loop never clears or restores the canvas, which is right only for images left in place.
    EXPECT_EQ(control.DisposalMode, DISPOSE_DO_NOT);
    // An image's own palette takes precedence over the global one.
    const ColorMapObject* map =
        image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
    const GifImageDesc& d = image.ImageDesc;
    for (int y = 0; y < d.Height; ++y) {
      for (int x = 0; x < d.Width; ++x) {
        const int index = image.RasterBits[y * d.Width + x];
        if (index == control.TransparentColor) continue;
        // Raster offsets count from the image's corner: with Left 20, Top 30 and a canvas 100
        // wide, (1, 2) lands on 3221.
        canvas.pixels[static_cast<size_t>((d.Top + y) * canvas.width + d.Left + x)] =
            rgb(map->Colors[index]);
      }
    }
    frames.push_back(canvas);
  }
  DGifCloseFile(gif, &error);
  return frames;
}

inline Image readPng(const std::string& path) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  Image image;
  // Cairo reports failure through the surface's status, not a null pointer, so both branches share
  // the destroy below.
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    image.width = cairo_image_surface_get_width(s);
    image.height = cairo_image_surface_get_height(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < image.height; ++y) {
      // The stride counts bytes and may include padding, so it is added before the cast.
      const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
      // The mask drops the top byte, alpha or unused, leaving 0xRRGGBB as in rgb.
      for (int x = 0; x < image.width; ++x) image.pixels.push_back(row[x] & 0xFFFFFF);
    }
  } else {
    ADD_FAILURE() << path << ": " << cairo_status_to_string(cairo_surface_status(s));
  }
  cairo_surface_destroy(s);
  return image;
}

}  // namespace drawing_test
