// A drawing's frame as a list of shapes, and its painting with Cairo in horizontal bands: the
// marks are sorted into bands of rows, those that later ones cover there left out, and groups
// of bands are painted on separate lanes at once. A group is the whole image clipped to its
// rows: the same coordinates and the same Cairo calls as for the whole image, so that every
// pixel comes out as one Cairo context drawing the whole frame would make it.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "crew.hpp"
#include "shade.hpp"

namespace flockhost::tools {

enum class Shape : uint8_t {
  dot,      // filled: the points within REACH of A
  segment,  // stroked with round caps: the points within REACH of the segment from A to B
  quad,     // the quad fill QUAD of the frame; A and B are its bounding box, REACH 0
};

struct Mark {
  double ax, ay, bx, by, reach;
  Rgb colour;  // of a dot or a segment
  Shape shape;
  uint32_t quad = 0;
};

// A filled quadrilateral, in one colour or in a linear gradient from DARK where the light is 0
// at (X0, Y0) to BRIGHT where it is 1 at (X1, Y1), padded beyond.
struct QuadFill {
  double x[4], y[4];
  bool gradient;
  Rgb colour;  // flat
  double x0, y0, x1, y1;
  Rgb dark, bright;
};

// The shapes of a frame, drawn in order over the background. Parts keep their memory from
// frame to frame, and separate parts can be filled from separate lanes at once.
struct Frame {
  std::vector<std::vector<Mark>> parts;
  size_t used = 0;  // parts in the frame
  std::vector<QuadFill> quads;
  // What frameSortIntoBands found: by band of rows, the marks that may show there.
  struct Shown {
    uint32_t order;  // in the frame
    const Mark* mark;
  };
  std::vector<std::vector<Shown>> bands;
  size_t bandCount = 0;
};

void frameClear(Frame& frame);
// COUNT more empty parts, drawn after those before; gives the index of the first.
size_t frameAddParts(Frame& frame, size_t count);
// A mark for QUAD, added to the frame's quads.
Mark quadMark(Frame& frame, const QuadFill& quad);

// Which marks of a frame no pixel of the rows it is given shows. An opaque shape that covers a
// pixel whole sets it to its colour, whatever was drawn there before; so, walking a frame from
// its last mark back, a mark all of whose pixels later marks cover whole can be left out and
// the picture is the same to the bit. Of tens of thousands of dots most are. Quads are never
// left out and cover nothing here.
class Occlusion {
 public:
  // A new frame WIDTH pixels wide, rows TOP to BOTTOM - 1 of it, nothing covered.
  void begin(int width, int top, int bottom);
  // Whether every pixel of the rows M could touch is covered whole by the marks given to cover().
  bool hidden(const Mark& m) const;
  // Records the pixels of the rows M covers whole.
  void cover(const Mark& m);

 private:
  int width_ = 0, top_ = 0, bottom_ = 0;
  std::vector<uint8_t> covered_;    // by pixel of the rows
  std::vector<uint8_t> inside_[2];  // by pixel corner, two rows of corners: inside the mark
};

// The first row of band BAND of BANDS over HEIGHT rows (BAND = BANDS gives HEIGHT).
int bandTop(int height, int bands, int band);

// What frameSortIntoBands keeps from call to call: an Occlusion a lane, and each part's marks
// by band.
struct BandScratch {
  std::vector<Occlusion> occlusions;
  std::vector<std::vector<std::vector<Frame::Shown>>> byPart;  // [part][band]
  std::vector<size_t> bandOfRow;
  std::vector<uint32_t> firstOrder;  // by part: the order of its first mark
};

// Into frame.bands, for each of BANDS bands of rows of a WIDTH x HEIGHT picture, the marks
// that may ink a pixel there, in frame order; with OCCLUDE only those some pixel of the band
// shows. The parts, then the bands, are tasks of CREW.
void frameSortIntoBands(Frame& frame, Crew& crew, BandScratch& scratch, int width, int height,
                        int bands, bool occlude);

// An RGB24 image that frames are painted onto by the lanes of a crew.
class Painter {
 public:
  Painter() = default;
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;
  ~Painter();
  // The image, WIDTH x HEIGHT, for a crew of LANES lanes; false when Cairo cannot make it.
  bool open(int width, int height, int lanes);
  cairo_surface_t* image() const { return image_; }
  // The background, then the marks of FRAME as frameSortIntoBands left them, each GROUP of its
  // bands (16 at most) together a task of CREW (Cairo is drawn clipped to the group's rows, so that
  // a mark across bands is drawn once a group). ROWS, when given, is called for each group's rows
  // once they are painted, on the lane that painted them.
  void paint(Crew& crew, const Frame& frame, const Rgb& background, size_t group,
             const std::function<void(int top, int bottom)>& rows = {});

 private:
  static constexpr size_t kMaxGroup = 16;  // bands
  // Apart in memory from the others': each is written for every mark drawn.
  struct alignas(64) Lane {
    cairo_surface_t* surface = nullptr;  // the image's pixels, one surface a lane
    cairo_t* cr = nullptr;
    size_t next[kMaxGroup];  // by band of the group: its first mark not yet drawn
  };
  void paintGroup(Lane& lane, const Frame& frame, const Rgb& background, size_t first, size_t last,
                  int top, int bottom) const;

  cairo_surface_t* image_ = nullptr;
  int width_ = 0, height_ = 0;
  std::vector<Lane> lanes_;
};

void setColour(cairo_t* cr, const Rgb& c);
// Draws M, a mark of FRAME, with CR's line cap round.
void drawMark(cairo_t* cr, const Frame& frame, const Mark& m);

}  // namespace flockhost::tools
