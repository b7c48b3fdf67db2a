#pragma once
// What the template and text integration tests share: sessions with a first frame, the UI
// elements the stand-in screen reports (where its buttons and labels are drawn), and checks on
// boxes in frame pixels.
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "integration/registry/agent_sim.h"

namespace orvik::testutil {

struct Rect4 {
  int x = 0, y = 0, w = 0, h = 0;
  bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

inline std::ostream& operator<<(std::ostream& o, const Rect4& r) {
  return o << "(" << r.x << "," << r.y << " " << r.w << "x" << r.h << ")";
}

// Opens a session and waits for its first frame. Returns the sid ("" on failure).
inline std::string openWithFrame(const Agent& a, const std::string& device, const std::string& pass) {
  std::string sid = openSession(a, device, pass);
  if (sid.empty()) return sid;
  auto f = a.get("/sessions/" + sid + "/frame?timeout_ms=8000");
  EXPECT_EQ(f.status, 200) << f.body;
  return sid;
}

// The rectangle of the element with this exact name, from the device's element list.
inline Rect4 elementRect(const Agent& a, const std::string& sid, const std::string& name) {
  auto r = a.get("/sessions/" + sid + "/elements");
  EXPECT_EQ(r.status, 200) << r.body;
  Json j = bodyJson(r);
  if (j.contains("items"))
    for (auto& e : j["items"])
      if (str(e, "name") == name)
        return {int(integer(e, "x")), int(integer(e, "y")), int(integer(e, "w")), int(integer(e, "h"))};
  ADD_FAILURE() << "no element named " << name << ": " << r.body.substr(0, 400);
  return {};
}

inline Rect4 boxOf(const Json& m) {
  return {int(integer(m, "x")), int(integer(m, "y")), int(integer(m, "w")), int(integer(m, "h"))};
}

// The hit's box lies on the element: its centre inside, and it does not reach far outside.
inline void expectOn(const Json& hit, const Rect4& el, const std::string& what) {
  Rect4 b = boxOf(hit);
  int cx = int(integer(hit, "cx")), cy = int(integer(hit, "cy"));
  EXPECT_TRUE(el.contains(cx, cy)) << what << ": centre (" << cx << "," << cy << ") not on " << el << ", box " << b;
  EXPECT_GE(b.x, el.x - 4) << what << " " << b << " vs " << el;
  EXPECT_GE(b.y, el.y - 4) << what << " " << b << " vs " << el;
  EXPECT_LE(b.x + b.w, el.x + el.w + 4) << what << " " << b << " vs " << el;
  EXPECT_LE(b.y + b.h, el.y + el.h + 4) << what << " " << b << " vs " << el;
}

inline std::string bodyOf(std::initializer_list<std::pair<const char*, Json>> members) {
  Json j = Json::object();
  for (auto& [k, v] : members) j[k] = v;
  return dumpCompact(j);
}

}  // namespace orvik::testutil
