// The frame's shapes, the occlusion pass over a band's rows, and the banded painter.
#include "paint.hpp"

#include <algorithm>
#include <cmath>

namespace flockhost::tools {

namespace {

// Cairo draws arcs and round caps as polygons within its tolerance (0.1 pixel) of the true
// curve, and rounds points to 1/256 pixel: a pixel this near a mark's edge may be partly
// covered, inside or out.
constexpr double kInsideMargin = 0.25, kOutsideMargin = 0.1;
constexpr double kHalfDiagonal = 0.70710678118654757;  // of a pixel
// Beyond a mark's reach, where antialiasing and Cairo's tolerance may still ink a pixel: a band
// takes every mark that comes this near its rows.
constexpr double kBandMargin = 1.0;

double squaredDistanceToSegment(const Mark& m, double x, double y) {
  const double dx = m.bx - m.ax, dy = m.by - m.ay, length2 = dx * dx + dy * dy;
  const double t =
      length2 > 0.0 ? std::clamp(((x - m.ax) * dx + (y - m.ay) * dy) / length2, 0.0, 1.0) : 0.0;
  const double ex = x - (m.ax + t * dx), ey = y - (m.ay + t * dy);
  return ex * ex + ey * ey;
}

double squaredDistanceToPixel(int px, int py, double x, double y) {
  const double ex = std::max(std::abs(x - (px + 0.5)) - 0.5, 0.0);
  const double ey = std::max(std::abs(y - (py + 0.5)) - 0.5, 0.0);
  return ex * ex + ey * ey;
}

// Whether some point of pixel (PX, PY) lies within REACH of M's segment. Apart, a segment and
// a square are nearest at an end of the one or a corner of the other.
bool touches(const Mark& m, double reach, int px, int py) {
  const double centre = squaredDistanceToSegment(m, px + 0.5, py + 0.5);
  const double near = reach + 0.5, far = reach + kHalfDiagonal;
  if (centre <= near * near || centre <= 0.5) return true;
  if (centre > far * far) return false;
  const double reach2 = reach * reach;
  if (squaredDistanceToPixel(px, py, m.ax, m.ay) <= reach2 ||
      squaredDistanceToPixel(px, py, m.bx, m.by) <= reach2) {
    return true;
  }
  for (int corner = 0; corner < 4; ++corner) {
    if (squaredDistanceToSegment(m, px + (corner & 1), py + (corner >> 1)) <= reach2) return true;
  }
  return false;
}

// floor(V) within -1 .. LIMIT; -1 when V is not a number.
int floorWithin(double v, int limit) {
  if (!(v >= -1.0)) return -1;
  if (!(v <= limit)) return limit;
  const int whole = static_cast<int>(v);  // toward zero; std::floor is a call here
  return whole > v ? whole - 1 : whole;
}

// The whole numbers from floor(LO) to floor(HI), clamped to FROM .. LIMIT - 1 (an empty span
// when FIRST > LAST).
void span(double lo, double hi, int from, int limit, int& first, int& last) {
  first = std::max(floorWithin(lo, limit), from);
  last = std::min(floorWithin(hi, limit), limit - 1);
}

void fillQuad(cairo_t* cr, const QuadFill& q) {
  cairo_move_to(cr, q.x[0], q.y[0]);
  for (int i = 1; i < 4; ++i) cairo_line_to(cr, q.x[i], q.y[i]);
  cairo_close_path(cr);
  if (!q.gradient) {
    setColour(cr, q.colour);
    cairo_fill(cr);
    return;
  }
  cairo_pattern_t* gradient = cairo_pattern_create_linear(q.x0, q.y0, q.x1, q.y1);
  cairo_pattern_add_color_stop_rgb(gradient, 0.0, q.dark.r, q.dark.g, q.dark.b);
  cairo_pattern_add_color_stop_rgb(gradient, 1.0, q.bright.r, q.bright.g, q.bright.b);
  cairo_pattern_set_extend(gradient, CAIRO_EXTEND_PAD);
  cairo_set_source(cr, gradient);
  cairo_fill(cr);
  cairo_pattern_destroy(gradient);
}

// The bands (FIRST to LAST, by BAND_OF_ROW) of the rows that M may ink; false when none.
bool bandsNear(const Mark& m, const std::vector<size_t>& bandOfRow, size_t& first, size_t& last) {
  const int height = static_cast<int>(bandOfRow.size());
  const double reach = m.reach + kBandMargin;
  const double lo = std::min(m.ay, m.by) - reach, hi = std::max(m.ay, m.by) + reach;
  if (!(hi >= 0.0) || !(lo < height)) return false;
  first = bandOfRow[static_cast<size_t>(std::max(floorWithin(lo, height), 0))];
  last = bandOfRow[static_cast<size_t>(std::min(floorWithin(hi, height), height - 1))];
  return true;
}

}  // namespace

void frameClear(Frame& frame) {
  for (size_t i = 0; i < frame.used; ++i) frame.parts[i].clear();
  frame.used = 0;
  frame.quads.clear();
}

size_t frameAddParts(Frame& frame, size_t count) {
  const size_t first = frame.used;
  frame.used += count;
  if (frame.parts.size() < frame.used) frame.parts.resize(frame.used);
  return first;
}

Mark quadMark(Frame& frame, const QuadFill& quad) {
  Mark m{};
  m.ax = *std::min_element(quad.x, quad.x + 4);
  m.ay = *std::min_element(quad.y, quad.y + 4);
  m.bx = *std::max_element(quad.x, quad.x + 4);
  m.by = *std::max_element(quad.y, quad.y + 4);
  m.shape = Shape::quad;
  m.quad = static_cast<uint32_t>(frame.quads.size());
  frame.quads.push_back(quad);
  return m;
}

void Occlusion::begin(int width, int top, int bottom) {
  width_ = width;
  top_ = top;
  bottom_ = bottom;
  covered_.assign(static_cast<size_t>(width) * static_cast<size_t>(bottom - top), 0);
  inside_[0].assign(static_cast<size_t>(width) + 1, 0);
  inside_[1].assign(static_cast<size_t>(width) + 1, 0);
}

bool Occlusion::hidden(const Mark& m) const {
  if (m.shape == Shape::quad) return false;
  const double reach = m.reach + kOutsideMargin;
  int x0, x1, y0, y1;
  span(std::min(m.ax, m.bx) - reach, std::max(m.ax, m.bx) + reach, 0, width_, x0, x1);
  span(std::min(m.ay, m.by) - reach, std::max(m.ay, m.by) + reach, top_, bottom_, y0, y1);
  const auto row = [this](int y) {
    return covered_.data() + static_cast<size_t>(y - top_) * static_cast<size_t>(width_);
  };
  // A mark that shows mostly shows at its end: a quick answer before the scan.
  if (m.bx >= 0.0 && m.bx < width_ && m.by >= top_ && m.by < bottom_ &&
      !row(static_cast<int>(m.by))[static_cast<size_t>(m.bx)]) {
    return false;
  }
  for (int y = y0; y <= y1; ++y) {
    const uint8_t* covered = row(y);
    for (int x = x0; x <= x1; ++x) {
      if (!covered[x] && touches(m, reach, x, y)) return false;
    }
  }
  return true;
}

// A pixel is covered whole when its four corners are inside the mark: a mark is convex, so
// the square between them is inside too.
void Occlusion::cover(const Mark& m) {
  if (m.shape == Shape::quad) return;
  const double reach = m.reach - kInsideMargin;
  if (!(reach >= kHalfDiagonal)) return;
  int x0, x1, y0, y1;  // corners, 0 .. width and TOP .. BOTTOM
  span(std::min(m.ax, m.bx) - reach, std::max(m.ax, m.bx) + reach, 0, width_ + 1, x0, x1);
  span(std::min(m.ay, m.by) - reach, std::max(m.ay, m.by) + reach, top_, bottom_ + 1, y0, y1);
  if (x0 >= x1 || y0 >= y1) return;
  const double reach2 = reach * reach;
  for (int y = y0; y <= y1; ++y) {
    uint8_t* in = inside_[y & 1].data();
    const uint8_t* above = inside_[(y + 1) & 1].data();
    for (int x = x0; x <= x1; ++x) in[x] = squaredDistanceToSegment(m, x, y) <= reach2;
    if (y == y0) continue;
    uint8_t* row =
        covered_.data() + static_cast<size_t>(y - 1 - top_) * static_cast<size_t>(width_);
    for (int x = x0; x < x1; ++x) {
      if (in[x] && in[x + 1] && above[x] && above[x + 1]) row[x] = 1;
    }
  }
}

int bandTop(int height, int bands, int band) {
  return static_cast<int>(static_cast<long>(height) * band / bands);
}

void frameSortIntoBands(Frame& frame, Crew& crew, BandScratch& scratch, int width, int height,
                        int bands, bool occlude) {
  const size_t count = static_cast<size_t>(std::clamp(bands, 1, std::max(height, 1)));
  if (frame.bands.size() < count) frame.bands.resize(count);
  frame.bandCount = count;
  const size_t lanes = static_cast<size_t>(crew.lanes());
  if (scratch.occlusions.size() < lanes) scratch.occlusions.resize(lanes);
  scratch.bandOfRow.resize(static_cast<size_t>(height));
  for (size_t b = 0; b < count; ++b) {
    const int top = bandTop(height, static_cast<int>(count), static_cast<int>(b));
    const int bottom = bandTop(height, static_cast<int>(count), static_cast<int>(b) + 1);
    for (int y = top; y < bottom; ++y) scratch.bandOfRow[static_cast<size_t>(y)] = b;
  }
  const size_t parts = frame.used;
  if (scratch.byPart.size() < parts) scratch.byPart.resize(parts);
  scratch.firstOrder.resize(parts);
  uint32_t order = 0;
  for (size_t p = 0; p < parts; ++p) {
    scratch.firstOrder[p] = order;
    order += static_cast<uint32_t>(frame.parts[p].size());
  }
  // Each part's marks into the bands they come near.
  crew.run(static_cast<int>(parts), [&](int part, int) {
    const size_t p = static_cast<size_t>(part);
    std::vector<std::vector<Frame::Shown>>& byBand = scratch.byPart[p];
    if (byBand.size() < count) byBand.resize(count);
    for (size_t b = 0; b < count; ++b) byBand[b].clear();
    uint32_t at = scratch.firstOrder[p];
    for (const Mark& m : frame.parts[p]) {
      size_t first, last;
      if (bandsNear(m, scratch.bandOfRow, first, last)) {
        for (size_t b = first; b <= last; ++b) byBand[b].push_back({at, &m});
      }
      ++at;
    }
  });
  // Each band's marks from every part, in frame order, then the occlusion pass over them.
  crew.run(static_cast<int>(count), [&](int band, int lane) {
    const size_t b = static_cast<size_t>(band);
    // Filled apart from the frame: neighbouring bands' ends share a cache line.
    std::vector<Frame::Shown> shown;
    shown.swap(frame.bands[b]);
    shown.clear();
    for (size_t p = 0; p < parts; ++p) {
      const std::vector<Frame::Shown>& near = scratch.byPart[p][b];
      shown.insert(shown.end(), near.begin(), near.end());
    }
    if (occlude) {
      Occlusion& occlusion = scratch.occlusions[static_cast<size_t>(lane)];
      occlusion.begin(width, bandTop(height, static_cast<int>(count), band),
                      bandTop(height, static_cast<int>(count), band + 1));
      // Walked from the last mark back, the shown ones moved to the end, then to the front.
      size_t kept = shown.size();
      for (size_t i = shown.size(); i-- > 0;) {
        const Mark& m = *shown[i].mark;
        if (occlusion.hidden(m)) continue;
        occlusion.cover(m);
        shown[--kept] = shown[i];
      }
      shown.erase(shown.begin(), shown.begin() + static_cast<long>(kept));
    }
    shown.swap(frame.bands[b]);
  });
}

Painter::~Painter() {
  for (Lane& lane : lanes_) {
    if (lane.cr) cairo_destroy(lane.cr);
    if (lane.surface) cairo_surface_destroy(lane.surface);
  }
  if (image_) cairo_surface_destroy(image_);
}

bool Painter::open(int width, int height, int lanes) {
  image_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  if (cairo_surface_status(image_) != CAIRO_STATUS_SUCCESS) return false;
  width_ = width;
  height_ = height;
  unsigned char* data = cairo_image_surface_get_data(image_);
  const int stride = cairo_image_surface_get_stride(image_);
  lanes_.resize(static_cast<size_t>(std::max(lanes, 1)));
  for (Lane& lane : lanes_) {
    lane.surface =
        cairo_image_surface_create_for_data(data, CAIRO_FORMAT_RGB24, width_, height_, stride);
    lane.cr = cairo_create(lane.surface);
    if (cairo_status(lane.cr) != CAIRO_STATUS_SUCCESS) return false;
  }
  return true;
}

void Painter::paint(Crew& crew, const Frame& frame, const Rgb& background, size_t group,
                    const std::function<void(int, int)>& rows) {
  const size_t bands = frame.bandCount;
  group = std::clamp(group, size_t{1}, std::min(std::max(bands, size_t{1}), kMaxGroup));
  const size_t groups = (bands + group - 1) / group;
  crew.run(static_cast<int>(groups), [&](int g, int lane) {
    const size_t first = static_cast<size_t>(g) * group, last = std::min(first + group, bands);
    const int top = bandTop(height_, static_cast<int>(bands), static_cast<int>(first));
    const int bottom = bandTop(height_, static_cast<int>(bands), static_cast<int>(last));
    paintGroup(lanes_[static_cast<size_t>(lane)], frame, background, first, last, top, bottom);
    if (rows) rows(top, bottom);
  });
  cairo_surface_mark_dirty(image_);
}

void Painter::paintGroup(Lane& lane, const Frame& frame, const Rgb& background, size_t first,
                         size_t last, int top, int bottom) const {
  cairo_t* cr = lane.cr;
  // Other lanes' surfaces drew these rows in frames before.
  cairo_surface_mark_dirty_rectangle(lane.surface, 0, top, width_, bottom - top);
  cairo_reset_clip(cr);
  cairo_rectangle(cr, 0.0, top, width_, bottom - top);
  cairo_clip(cr);
  setColour(cr, background);
  cairo_paint(cr);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  // The bands' lists merged in frame order, a mark in several drawn once.
  std::fill(lane.next, lane.next + (last - first), size_t{0});
  for (;;) {
    const Frame::Shown* earliest = nullptr;
    for (size_t b = first; b < last; ++b) {
      const std::vector<Frame::Shown>& shown = frame.bands[b];
      const size_t at = lane.next[b - first];
      if (at < shown.size() && (!earliest || shown[at].order < earliest->order)) {
        earliest = &shown[at];
      }
    }
    if (!earliest) break;
    for (size_t b = first; b < last; ++b) {
      const std::vector<Frame::Shown>& shown = frame.bands[b];
      size_t& at = lane.next[b - first];
      if (at < shown.size() && shown[at].order == earliest->order) ++at;
    }
    drawMark(cr, frame, *earliest->mark);
  }
  cairo_surface_flush(lane.surface);
}

void setColour(cairo_t* cr, const Rgb& c) {
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
}

void drawMark(cairo_t* cr, const Frame& frame, const Mark& m) {
  switch (m.shape) {
    case Shape::dot:
      setColour(cr, m.colour);
      cairo_arc(cr, m.ax, m.ay, m.reach, 0.0, 2.0 * 3.14159265358979323846);
      cairo_fill(cr);
      break;
    case Shape::segment:
      setColour(cr, m.colour);
      cairo_set_line_width(cr, 2.0 * m.reach);
      cairo_move_to(cr, m.ax, m.ay);
      cairo_line_to(cr, m.bx, m.by);
      cairo_stroke(cr);
      break;
    case Shape::quad:
      fillQuad(cr, frame.quads[m.quad]);
      break;
  }
}

}  // namespace flockhost::tools
