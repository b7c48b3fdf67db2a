// The tool table: what a model reads before it calls anything. Descriptions say what a tool
// does, what it answers and what to do next; the schemas are checked before a tool runs.
#include "mcp/tools.h"

namespace orvik::mcp {

namespace {

constexpr const char* kTable = R"JSON([
{
  "name": "open_session",
  "title": "Open a session to a device",
  "description": "Connects to a remote device of the Orvik Remote service and returns once its first screen picture has arrived. Returns the session id (sid) that every other tool needs, the platform, the screen size in device pixels and the device's monitors. Give the passcode shown on the device unless this program has a controller key the device trusts. Close the session with close_session when you are done.",
  "inputSchema": {
    "type": "object",
    "properties": {
      "device": {"type": "string", "minLength": 1, "description": "The device's id (9 digits)."},
      "passcode": {"type": "string", "description": "The passcode shown on the device."},
      "monitor": {"type": ["string", "integer"], "description": "Which display to show: a monitor id from the monitors list, or \"all\". Default: the device's choice."},
      "fps": {"type": "integer", "minimum": 1, "maximum": 120, "description": "Frames per second the device should send at most."},
      "quality": {"type": "integer", "minimum": 1, "maximum": 100, "description": "JPEG quality the device should use."}
    },
    "required": ["device"],
    "additionalProperties": false
  },
  "outputSchema": {
    "type": "object",
    "properties": {
      "sid": {"type": "string"},
      "device": {"type": "string"},
      "name": {"type": "string"},
      "platform": {"type": "string"},
      "width": {"type": "integer"},
      "height": {"type": "integer"},
      "monitors": {"type": "array", "items": {"type": "object"}}
    },
    "required": ["sid", "platform", "width", "height", "monitors"]
  }
},
{
  "name": "close_session",
  "title": "Close a session",
  "description": "Ends a session: the device is told goodbye and the connection closes. Later calls with this sid fail with a message saying when it ended.",
  "inputSchema": {
    "type": "object",
    "properties": {"sid": {"type": "string", "description": "The session id from open_session."}},
    "required": ["sid"],
    "additionalProperties": false
  },
  "outputSchema": {"type": "object", "properties": {"ok": {"type": "boolean"}}, "required": ["ok"]}
},
{
  "name": "list_sessions",
  "title": "List sessions",
  "description": "Lists the live sessions (sessions) and those that ended in the last 30 minutes (ended, with the reason when one failed). Use it to find a sid again or to learn why a session went away.",
  "inputSchema": {"type": "object", "properties": {}, "additionalProperties": false},
  "outputSchema": {
    "type": "object",
    "properties": {
      "sessions": {"type": "array", "items": {"type": "object"}},
      "ended": {"type": "array", "items": {"type": "object"}},
      "live_count": {"type": "integer"},
      "ended_count": {"type": "integer"}
    },
    "required": ["sessions", "ended"]
  }
},
{
  "name": "screenshot",
  "title": "Take a screenshot",
  "description": "Returns the device's latest screen as a JPEG picture scaled to fit max_width x max_height (the aspect ratio is kept; never enlarged), with its width, height and scale (picture pixels per device pixel). From now on every coordinate you send for this session (computer, act, save_template, read_text regions) is in the pixels of this picture, and positions in answers are too. With region (in the current picture's coordinates) you get a fresh, sharper picture of that part only; it does not change the coordinate space.",
  "inputSchema": {
    "type": "object",
    "properties": {
      "sid": {"type": "string", "description": "The session id from open_session."},
      "max_width": {"type": "integer", "minimum": 16, "maximum": 10000, "default": 1280, "description": "Largest picture width."},
      "max_height": {"type": "integer", "minimum": 16, "maximum": 10000, "default": 800, "description": "Largest picture height."},
      "region": {
        "type": "object",
        "description": "Only this rectangle, in the current picture's coordinates.",
        "properties": {
          "x": {"type": "integer", "minimum": 0},
          "y": {"type": "integer", "minimum": 0},
          "w": {"type": "integer", "minimum": 1},
          "h": {"type": "integer", "minimum": 1}
        },
        "required": ["x", "y", "w", "h"],
        "additionalProperties": false
      }
    },
    "required": ["sid"],
    "additionalProperties": false
  },
  "outputSchema": {
    "type": "object",
    "properties": {
      "seq": {"type": "integer"},
      "width": {"type": "integer"},
      "height": {"type": "integer"},
      "scale": {"type": "number"},
      "age_ms": {"type": "integer"},
      "source_width": {"type": "integer"},
      "source_height": {"type": "integer"},
      "region": {"type": "object"}
    },
    "required": ["width", "height", "scale"]
  }
},
{
  "name": "computer",
  "title": "Computer action",
  "description": "Performs one computer-use action exactly as the computer tool of Anthropic's API writes it (left_click, right_click, middle_click, double_click, triple_click, mouse_move, left_click_drag, left_mouse_down, left_mouse_up, scroll, type, key, hold_key, wait, screenshot, cursor_position, zoom), waits until the screen has settled and returns the settled screenshot. Coordinates are [x, y] in the last screenshot's pixels. key takes xdotool-style names such as \"ctrl+s\" or \"Return\". The answer says whether the screen settled and how long it took.",
  "inputSchema": {
    "type": "object",
    "properties": {
      "sid": {"type": "string", "description": "The session id from open_session."},
      "action": {"type": "string", "enum": ["key", "hold_key", "type", "cursor_position", "mouse_move", "left_mouse_down", "left_mouse_up", "left_click", "left_click_drag", "right_click", "middle_click", "double_click", "triple_click", "scroll", "wait", "screenshot", "zoom"]},
      "coordinate": {"type": "array", "items": {"type": "number"}, "minItems": 2, "maxItems": 2, "description": "[x, y] in the last screenshot's pixels."},
      "start_coordinate": {"type": "array", "items": {"type": "number"}, "minItems": 2, "maxItems": 2, "description": "Where a left_click_drag starts."},
      "text": {"type": "string", "description": "What to type, the keys to press, or modifier keys to hold during a click or scroll."},
      "key": {"type": "string", "description": "Modifier keys to hold during a click or scroll, such as \"shift\"."},
      "scroll_direction": {"type": "string", "enum": ["up", "down", "left", "right"]},
      "scroll_amount": {"type": "integer", "minimum": 0, "maximum": 1000, "description": "Wheel notches (default 3)."},
      "duration": {"type": "number", "minimum": 0, "maximum": 100, "description": "Seconds, for wait and hold_key."},
      "region": {"type": "array", "items": {"type": "number"}, "minItems": 4, "maxItems": 4, "description": "zoom: [x0, y0, x1, y1] to look at closely."}
    },
    "required": ["sid", "action"],
    "additionalProperties": false
  },
  "outputSchema": {
    "type": "object",
    "properties": {
      "ok": {"type": "boolean"},
      "settled": {"type": "boolean"},
      "waited_ms": {"type": "integer"},
      "timings": {"type": "object"},
      "cursor": {"type": "object"},
      "screenshot": {"type": "object"}
    },
    "required": ["ok", "settled", "waited_ms", "timings"]
  }
},
{
  "name": "act",
  "title": "Act and see",
  "description": "Performs a list of actions in one go, waits for the screen to settle, optionally waits until something appears or goes, and returns a screenshot: act, wait and look in one call. Actions are either OpenAI computer actions ({\"type\":\"click\",\"x\":..,\"y\":..,\"button\":\"left\"}, double_click, drag, keypress, move, scroll, type, wait) or this program's own inputs, which can target an element by its name or by text on the screen: {\"type\":\"click\",\"text\":\"OK\"}, {\"type\":\"click\",\"template\":\"saved-icon\"}, {\"type\":\"text\",\"text\":\"hello\"}, {\"type\":\"key\",\"code\":\"Enter\"}, {\"type\":\"keys\",\"codes\":[\"ControlLeft\",\"KeyS\"]}, {\"type\":\"scroll\",\"x\":..,\"y\":..,\"dy\":3}. Do not mix the two kinds in one call. Targeted inputs report where they landed in hits. Coordinates are in the last screenshot's pixels. until.met says plainly whether the awaited state was reached; until.timed_out that it was not.",
  "inputSchema": {
    "type": "object",
    "properties": {
      "sid": {"type": "string", "description": "The session id from open_session."},
      "actions": {"type": "array", "items": {"type": "object"}, "minItems": 1, "maxItems": 200},
      "settle_ms": {"type": "integer", "minimum": 0, "maximum": 60000, "description": "How long the screen must stay still to count as settled (default 600)."},
      "timeout_ms": {"type": "integer", "minimum": 0, "maximum": 600000, "description": "Longest wait for the screen to settle (default 15000)."},
      "until": {
        "type": "object",
        "description": "After the actions, wait for this: a text (UI element names first, then the screen's text), an element name only, or a stored template; with gone, wait for it to go away.",
        "properties": {
          "text": {"type": "string"},
          "element": {"type": "string"},
          "template": {"type": "string"},
          "gone": {"type": "boolean"},
          "exact": {"type": "boolean"},
          "timeout_ms": {"type": "integer", "minimum": 0, "maximum": 600000, "description": "Default 15000."}
        },
        "additionalProperties": false
      },
      "screenshot": {"type": "boolean", "default": true, "description": "Return a screenshot at the end (default true)."}
    },
    "required": ["sid", "actions"],
    "additionalProperties": false
  },
  "outputSchema": {
    "type": "object",
    "properties": {
      "settled": {"type": "boolean"},
      "waited_ms": {"type": "integer"},
      "hits": {"type": "array", "items": {"type": "object"}},
      "until": {"type": "object"},
      "timings": {"type": "object"},
      "screenshot": {"type": "object"}
    },
    "required": ["settled", "waited_ms", "timings"]
  }
},
{
  "name": "find",
  "title": "Find a target",
  "description": "Looks for a target on every layer at once and reports each layer's answer with its position: the UI elements by name (struct), a stored template in the pixels (pixel) and the screen's text read by recognition (text). Use it to learn where something is, or why an act could not find it. Positions are in the last screenshot's pixels.",
  "inputSchema": {
    "type": "object",
    "properties": {
      "sid": {"type": "string", "description": "The session id from open_session."},
      "text": {"type": "string", "description": "An element name or a text on the screen."},
      "template": {"type": "string", "description": "The name of a stored template (see save_template)."},
      "exact": {"type": "boolean", "description": "Whole names and words only."}
    },
    "required": ["sid"],
    "additionalProperties": false
  },
  "outputSchema": {
    "type": "object",
    "properties": {"layers": {"type": "array", "items": {"type": "object"}}, "agreement": {"type": "array"}},
    "required": ["layers"]
  }
},
{
  "name": "elements",
  "title": "List UI elements",
  "description": "Lists the device's UI elements (buttons, fields, labels, ...) with name, role, value, position and size in the last screenshot's pixels, and whether each is enabled. Faster and more reliable than reading the screen when the device reports its elements.",
  "inputSchema": {
    "type": "object",
    "properties": {
      "sid": {"type": "string", "description": "The session id from open_session."},
      "all": {"type": "boolean", "description": "Also elements that are not visible or not interactive."}
    },
    "required": ["sid"],
    "additionalProperties": false
  },
  "outputSchema": {
    "type": "object",
    "properties": {"count": {"type": "integer"}, "items": {"type": ["array", "null"]}, "sources": {}, "notes": {}},
    "required": ["count"]
  }
},
{
  "name": "read_text",
  "title": "Read the screen's text",
  "description": "Reads the text on the screen (or in a region of it) by text recognition and returns it with every word's box in the last screenshot's pixels.",
  "inputSchema": {
    "type": "object",
    "properties": {
      "sid": {"type": "string", "description": "The session id from open_session."},
      "region": {
        "type": "object",
        "description": "Only this rectangle, in the last screenshot's pixels.",
        "properties": {
          "x": {"type": "integer", "minimum": 0},
          "y": {"type": "integer", "minimum": 0},
          "w": {"type": "integer", "minimum": 1},
          "h": {"type": "integer", "minimum": 1}
        },
        "required": ["x", "y", "w", "h"],
        "additionalProperties": false
      }
    },
    "required": ["sid"],
    "additionalProperties": false
  },
  "outputSchema": {
    "type": "object",
    "properties": {"text": {"type": "string"}, "count": {"type": "integer"}, "words": {"type": ["array", "null"]}},
    "required": ["text", "count"]
  }
},
{
  "name": "wait_for",
  "title": "Wait for a text or picture",
  "description": "Waits until a text or a stored template is on the screen (or, with gone, until it is not) instead of sleeping. A text is looked for among the UI element names first (milliseconds), then in the screen's text by recognition. Answers met (the awaited state was reached), timed_out (it was not, within timeout_ms), waited_ms and where the target is (in the last screenshot's pixels).",
  "inputSchema": {
    "type": "object",
    "properties": {
      "sid": {"type": "string", "description": "The session id from open_session."},
      "text": {"type": "string", "minLength": 1},
      "template": {"type": "string", "minLength": 1},
      "gone": {"type": "boolean", "description": "Wait for the target to go away."},
      "exact": {"type": "boolean", "description": "Whole names and words only."},
      "timeout_ms": {"type": "integer", "minimum": 0, "maximum": 600000, "description": "Longest wait (default 15000)."}
    },
    "required": ["sid"],
    "additionalProperties": false
  },
  "outputSchema": {
    "type": "object",
    "properties": {
      "met": {"type": "boolean"},
      "timed_out": {"type": "boolean"},
      "waited_ms": {"type": "integer"},
      "where": {"type": "object"}
    },
    "required": ["met", "timed_out", "waited_ms"]
  }
},
{
  "name": "clipboard_get",
  "title": "Read the clipboard",
  "description": "Returns the text on the device's clipboard.",
  "inputSchema": {
    "type": "object",
    "properties": {"sid": {"type": "string", "description": "The session id from open_session."}},
    "required": ["sid"],
    "additionalProperties": false
  },
  "outputSchema": {"type": "object", "properties": {"text": {"type": "string"}}, "required": ["text"]}
},
{
  "name": "clipboard_set",
  "title": "Set the clipboard",
  "description": "Puts a text on the device's clipboard (paste it there with the device's paste keys).",
  "inputSchema": {
    "type": "object",
    "properties": {
      "sid": {"type": "string", "description": "The session id from open_session."},
      "text": {"type": "string"}
    },
    "required": ["sid", "text"],
    "additionalProperties": false
  },
  "outputSchema": {"type": "object", "properties": {"ok": {"type": "boolean"}}, "required": ["ok"]}
},
{
  "name": "save_template",
  "title": "Save a template",
  "description": "Cuts a rectangle out of the current screen and stores it as a named template, so that act, find and wait_for can look for that picture later (an icon without a name, for example). The rectangle is in the last screenshot's pixels; the answer gives the template's size in device pixels.",
  "inputSchema": {
    "type": "object",
    "properties": {
      "sid": {"type": "string", "description": "The session id from open_session."},
      "name": {"type": "string", "minLength": 1, "maxLength": 64, "description": "Letters, digits, dot, dash and underscore."},
      "x": {"type": "integer", "minimum": 0},
      "y": {"type": "integer", "minimum": 0},
      "w": {"type": "integer", "minimum": 1},
      "h": {"type": "integer", "minimum": 1}
    },
    "required": ["sid", "name", "x", "y", "w", "h"],
    "additionalProperties": false
  },
  "outputSchema": {
    "type": "object",
    "properties": {"name": {"type": "string"}, "w": {"type": "integer"}, "h": {"type": "integer"}},
    "required": ["name", "w", "h"]
  }
},
{
  "name": "set_display",
  "title": "Change the display",
  "description": "Changes which monitor the device shows (a monitor id, or \"all\") and the frames per second and picture quality it sends. After a monitor change, take a new screenshot before sending coordinates.",
  "inputSchema": {
    "type": "object",
    "properties": {
      "sid": {"type": "string", "description": "The session id from open_session."},
      "monitor": {"type": ["string", "integer"], "description": "A monitor id from open_session's monitors, or \"all\"."},
      "fps": {"type": "integer", "minimum": 1, "maximum": 120},
      "quality": {"type": "integer", "minimum": 1, "maximum": 100}
    },
    "required": ["sid"],
    "additionalProperties": false
  },
  "outputSchema": {"type": "object", "properties": {"ok": {"type": "boolean"}}, "required": ["ok"]}
}
])JSON";

}  // namespace

const Json& toolDefinitions() {
  static const Json table = Json::parse(kTable);
  return table;
}

}  // namespace orvik::mcp
