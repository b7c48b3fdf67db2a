// The tool table: what a model reads before it calls anything. Descriptions say what a tool
// does, what it answers and what to do next; the input schemas are checked before a tool runs.
// Every field is described, every position says whether it is a centre or a top-left corner.
#include "mcp/tools.h"

namespace orvik::mcp {

namespace {

// Schema parts that several tools share, written once: a "$use": "name" member in the table
// stands for the members of the part of that name, in its place.
constexpr const char* kShared = R"JSON({
 "device_properties": {
  "device": {
   "type": "string",
   "description": "The device id."
  },
  "name": {
   "type": "string",
   "description": "The device's name."
  },
  "platform": {
   "type": "string",
   "description": "The device's platform (windows, linux, android, ...)."
  }
 },
 "wait_outcome": {
  "met": {
   "type": "boolean",
   "description": "The awaited state was reached."
  },
  "timed_out": {
   "type": "boolean",
   "description": "It was not, within timeout_ms."
  },
  "waited_ms": {
   "type": "integer",
   "description": "How long the wait took."
  },
  "where": {
   "type": "object",
   "description": "Where the target is now: the centre of what matched, in the last screenshot's pixels.",
   "properties": {
    "layer": {
     "type": "string",
     "enum": [
      "element",
      "text",
      "pixel"
     ],
     "description": "Which layer saw it: a UI element's name, the screen's text, or a template in the pixels."
    },
    "x": {
     "type": "integer",
     "description": "Centre x."
    },
    "y": {
     "type": "integer",
     "description": "Centre y."
    },
    "score": {
     "type": "number",
     "description": "How alike, 0..1."
    },
    "matched": {
     "type": "string",
     "description": "element: the element's name."
    }
   },
   "required": [
    "layer",
    "x",
    "y",
    "score"
   ]
  },
  "candidates": {
   "type": "array",
   "maxItems": 10,
   "items": {
    "type": "object",
    "description": "A candidate near the target: what it is called, how alike (0..1), its box (top-left corner and size) and centre, in the last screenshot's pixels.",
    "properties": {
     "layer": {
      "type": "string",
      "enum": [
       "element",
       "text"
      ],
      "description": "element: a UI element's name; text: words read on the screen."
     },
     "name": {
      "type": "string",
      "description": "The element's name or the words read."
     },
     "role": {
      "type": "string",
      "description": "element: its role."
     },
     "ref": {
      "type": "string",
      "description": "element: its reference, usable as a target."
     },
     "score": {
      "type": "number",
      "description": "Similarity to the target, 0..1 (two decimals)."
     },
     "$use": "box_properties",
     "cx": {
      "type": "integer",
      "description": "Centre x: where a click would land."
     },
     "cy": {
      "type": "integer",
      "description": "Centre y."
     }
    },
    "required": [
     "layer",
     "name",
     "score",
     "x",
     "y",
     "w",
     "h",
     "cx",
     "cy"
    ]
   },
   "description": "When the target was not found: the nearest candidates of each layer (at most five each), best first. A misspelt name can be corrected from here without another look."
  }
 },
 "session_item": {
  "type": "object",
  "description": "One session and what it knows of its device.",
  "properties": {
   "sid": {
    "type": "string",
    "description": "The session id."
   },
   "$use": "device_properties",
   "state": {
    "type": "string",
    "description": "live or ended."
   },
   "error": {
    "type": "string",
    "description": "Why the session failed; only when it failed."
   }
  },
  "required": [
   "sid"
  ]
 },
 "region_properties": {
  "x": {
   "type": "integer",
   "minimum": 0,
   "description": "Left edge (top-left corner x)."
  },
  "y": {
   "type": "integer",
   "minimum": 0,
   "description": "Top edge (top-left corner y)."
  },
  "w": {
   "type": "integer",
   "minimum": 1,
   "description": "Width."
  },
  "h": {
   "type": "integer",
   "minimum": 1,
   "description": "Height."
  }
 },
 "picture_properties": {
  "seq": {
   "type": "integer",
   "description": "The frame's sequence number."
  },
  "width": {
   "type": "integer",
   "description": "Picture width in pixels; later coordinates are in this picture."
  },
  "height": {
   "type": "integer",
   "description": "Picture height in pixels."
  },
  "scale": {
   "type": "number",
   "description": "Picture pixels per device pixel."
  },
  "age_ms": {
   "type": "integer",
   "description": "How old the frame was when it was sent."
  },
  "source_width": {
   "type": "integer",
   "description": "Frame width in device pixels."
  },
  "source_height": {
   "type": "integer",
   "description": "Frame height in device pixels."
  }
 },
 "box_properties": {
  "x": {
   "type": "integer",
   "description": "Left edge."
  },
  "y": {
   "type": "integer",
   "description": "Top edge."
  },
  "w": {
   "type": "integer",
   "description": "Width."
  },
  "h": {
   "type": "integer",
   "description": "Height."
  }
 }
})JSON";

constexpr const char* kTable = R"JSON([
 {
  "name": "open_session",
  "title": "Open a session to a device",
  "description": "Connects to a remote device of the Orvik Remote service and returns once its first screen picture has arrived. Returns the session id (sid) that every other tool needs, the platform, the screen size in device pixels and the device's monitors. Give the passcode shown on the device unless this program has a controller key the device trusts. Close the session with close_session when you are done.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "device": {
     "type": [
      "string",
      "integer"
     ],
     "minLength": 1,
     "description": "The device's id: nine digits, as text or as a number."
    },
    "passcode": {
     "type": "string",
     "description": "The passcode shown on the device."
    },
    "monitor": {
     "type": [
      "string",
      "integer"
     ],
     "description": "Which display to show: a monitor id from the monitors list, or \"all\". Default: the device's choice."
    },
    "fps": {
     "type": "integer",
     "minimum": 1,
     "maximum": 120,
     "description": "Frames per second the device should send at most."
    },
    "quality": {
     "type": "integer",
     "minimum": 1,
     "maximum": 100,
     "description": "JPEG quality the device should use."
    }
   },
   "required": [
    "device"
   ],
   "additionalProperties": false
  },
  "outputSchema": {
   "type": "object",
   "properties": {
    "sid": {
     "type": "string",
     "description": "The session id every other tool takes."
    },
    "$use": "device_properties",
    "width": {
     "type": "integer",
     "description": "Screen width in device pixels."
    },
    "height": {
     "type": "integer",
     "description": "Screen height in device pixels."
    },
    "monitors": {
     "type": "array",
     "items": {
      "type": "object",
      "description": "One display of the device.",
      "properties": {
       "id": {
        "type": "integer",
        "description": "The monitor id, as set_display takes it."
       },
       "name": {
        "type": "string",
        "description": "The display's name."
       },
       "w": {
        "type": "integer",
        "description": "Width in device pixels."
       },
       "h": {
        "type": "integer",
        "description": "Height in device pixels."
       },
       "primary": {
        "type": "boolean",
        "description": "The main display."
       }
      },
      "required": [
       "id",
       "w",
       "h"
      ]
     },
     "description": "The device's displays."
    }
   },
   "required": [
    "sid",
    "platform",
    "width",
    "height",
    "monitors"
   ]
  },
  "annotations": {
   "title": "Open a session to a device",
   "readOnlyHint": false,
   "destructiveHint": false,
   "idempotentHint": false,
   "openWorldHint": true
  }
 },
 {
  "name": "close_session",
  "title": "Close a session",
  "description": "Ends a session: the device is told goodbye and the connection closes. Later calls with this sid fail with a message saying when it ended.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "sid": {
     "type": "string",
     "minLength": 1,
     "description": "The session id from open_session."
    }
   },
   "required": [
    "sid"
   ],
   "additionalProperties": false
  },
  "outputSchema": {
   "type": "object",
   "properties": {
    "ok": {
     "type": "boolean",
     "description": "The session was closed."
    }
   },
   "required": [
    "ok"
   ]
  },
  "annotations": {
   "title": "Close a session",
   "readOnlyHint": false,
   "destructiveHint": true,
   "idempotentHint": false,
   "openWorldHint": true
  }
 },
 {
  "name": "list_sessions",
  "title": "List sessions",
  "description": "Lists the live sessions (sessions) and those that ended in the last 30 minutes (ended, with the reason when one failed). Use it to find a sid again or to learn why a session went away.",
  "inputSchema": {
   "type": "object",
   "properties": {},
   "additionalProperties": false
  },
  "outputSchema": {
   "type": "object",
   "properties": {
    "sessions": {
     "type": "array",
     "items": {
      "$use": "session_item"
     },
     "description": "The live sessions."
    },
    "ended": {
     "type": "array",
     "items": {
      "$use": "session_item"
     },
     "description": "Sessions that ended in the last 30 minutes, newest first."
    },
    "live_count": {
     "type": "integer",
     "description": "How many are live."
    },
    "ended_count": {
     "type": "integer",
     "description": "How many ended lately."
    }
   },
   "required": [
    "sessions",
    "ended"
   ]
  },
  "annotations": {
   "title": "List sessions",
   "readOnlyHint": true,
   "destructiveHint": false,
   "idempotentHint": true,
   "openWorldHint": false
  }
 },
 {
  "name": "screenshot",
  "title": "Take a screenshot",
  "description": "Returns the device's latest screen as a JPEG picture scaled to fit max_width x max_height (the aspect ratio is kept; never enlarged), with its width, height and scale (picture pixels per device pixel). From now on every coordinate you send for this session (computer, act, save_template, read_text regions) is in the pixels of this picture, and positions in answers are too. With region (in the current picture's coordinates) you get a fresh, sharper picture of that part only; it does not change the coordinate space.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "sid": {
     "type": "string",
     "minLength": 1,
     "description": "The session id from open_session."
    },
    "max_width": {
     "type": "integer",
     "minimum": 16,
     "maximum": 10000,
     "default": 1280,
     "description": "Largest picture width."
    },
    "max_height": {
     "type": "integer",
     "minimum": 16,
     "maximum": 10000,
     "default": 800,
     "description": "Largest picture height."
    },
    "region": {
     "type": "object",
     "description": "Only this rectangle (top-left corner and size), in the current picture's coordinates.",
     "properties": {
      "$use": "region_properties"
     },
     "required": [
      "x",
      "y",
      "w",
      "h"
     ],
     "additionalProperties": false
    }
   },
   "required": [
    "sid"
   ],
   "additionalProperties": false
  },
  "outputSchema": {
   "type": "object",
   "properties": {
    "$use": "picture_properties",
    "region": {
     "type": "object",
     "description": "The region asked for, as given."
    }
   },
   "required": [
    "width",
    "height",
    "scale"
   ]
  },
  "annotations": {
   "title": "Take a screenshot",
   "readOnlyHint": true,
   "destructiveHint": false,
   "idempotentHint": true,
   "openWorldHint": true
  }
 },
 {
  "name": "computer",
  "title": "Computer action",
  "description": "Performs one computer-use action exactly as the computer tool of Anthropic's API writes it (left_click, right_click, middle_click, double_click, triple_click, mouse_move, left_click_drag, left_mouse_down, left_mouse_up, scroll, type, key, hold_key, wait, screenshot, cursor_position, zoom). An action that changes the screen waits until the screen has settled and returns the settled screenshot; screenshot, zoom and cursor_position answer at once from the latest frame, and cursor_position and wait send no picture unless screenshot is true. Coordinates are points [x, y] in the last screenshot's pixels; instead of a coordinate, ref names an element from elements. key takes xdotool-style names such as \"ctrl+s\" or \"Return\". The answer says whether the screen settled and how long it took.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "sid": {
     "type": "string",
     "minLength": 1,
     "description": "The session id from open_session."
    },
    "action": {
     "type": "string",
     "enum": [
      "key",
      "hold_key",
      "type",
      "cursor_position",
      "mouse_move",
      "left_mouse_down",
      "left_mouse_up",
      "left_click",
      "left_click_drag",
      "right_click",
      "middle_click",
      "double_click",
      "triple_click",
      "scroll",
      "wait",
      "screenshot",
      "zoom"
     ],
     "description": "What to do."
    },
    "coordinate": {
     "type": "array",
     "items": {
      "type": "number"
     },
     "minItems": 2,
     "maxItems": 2,
     "description": "The point [x, y] to act at, in the last screenshot's pixels (for a drag: where it ends)."
    },
    "start_coordinate": {
     "type": "array",
     "items": {
      "type": "number"
     },
     "minItems": 2,
     "maxItems": 2,
     "description": "left_click_drag: the point [x, y] where the drag starts."
    },
    "ref": {
     "type": "string",
     "minLength": 1,
     "description": "Instead of coordinate: an element's reference from elements (such as \"e12\"); the action happens at the element's centre. A reference no longer on the screen fails with target_not_found and the nearest elements by name, with their references."
    },
    "text": {
     "type": "string",
     "description": "type: the text to type. key: the keys to press, xdotool-style (\"ctrl+s\", \"Return\", several separated by spaces). hold_key: the keys to hold."
    },
    "key": {
     "type": "string",
     "description": "Clicks and scroll: modifier keys to hold meanwhile, such as \"shift\" or \"ctrl+alt\"."
    },
    "scroll_direction": {
     "type": "string",
     "enum": [
      "up",
      "down",
      "left",
      "right"
     ],
     "description": "scroll: which way."
    },
    "scroll_amount": {
     "type": "integer",
     "minimum": 0,
     "maximum": 1000,
     "description": "scroll: wheel notches (default 3)."
    },
    "duration": {
     "type": "number",
     "minimum": 0,
     "maximum": 100,
     "description": "Seconds, for wait and hold_key."
    },
    "region": {
     "type": "array",
     "items": {
      "type": "number"
     },
     "minItems": 4,
     "maxItems": 4,
     "description": "zoom: the corners [x0, y0, x1, y1] of the part to look at closely, in the last screenshot's pixels."
    },
    "screenshot": {
     "type": "boolean",
     "description": "Send a picture with the answer. Default: true for actions that change the screen, false for cursor_position and wait (screenshot and zoom always send theirs)."
    },
    "settle_ms": {
     "type": "integer",
     "minimum": 0,
     "maximum": 60000,
     "description": "After an action that changes the screen: how long the screen must stay still to count as settled (default 600); 0: do not wait at all."
    },
    "timeout_ms": {
     "type": "integer",
     "minimum": 0,
     "maximum": 600000,
     "description": "Longest wait for the screen to settle (default 15000)."
    }
   },
   "required": [
    "sid",
    "action"
   ],
   "additionalProperties": false
  },
  "outputSchema": {
   "type": "object",
   "properties": {
    "ok": {
     "type": "boolean",
     "description": "The action was done."
    },
    "settled": {
     "type": "boolean",
     "description": "The screen stayed still for settle_ms after the action (true also when nothing was done that changes it; false when settle_ms was 0)."
    },
    "waited_ms": {
     "type": "integer",
     "description": "How long the call took."
    },
    "timings": {
     "type": "object",
     "description": "Where the time went, in milliseconds per stage (send, settle, locate, until, screenshot, total ...).",
     "additionalProperties": {
      "type": "number"
     }
    },
    "cursor": {
     "type": "object",
     "description": "cursor_position: where the pointer is, in the last screenshot's pixels.",
     "properties": {
      "x": {
       "type": "integer",
       "description": "Pointer x."
      },
      "y": {
       "type": "integer",
       "description": "Pointer y."
      },
      "known": {
       "type": "boolean",
       "description": "The device reported it (else the last place this program moved it to)."
      }
     },
     "required": [
      "x",
      "y",
      "known"
     ]
    },
    "screenshot": {
     "type": "object",
     "description": "The picture sent with the answer (an image block beside this text).",
     "properties": {
      "width": {
       "type": "integer",
       "description": "Picture width."
      },
      "height": {
       "type": "integer",
       "description": "Picture height."
      },
      "scale": {
       "type": "number",
       "description": "Picture pixels per device pixel."
      }
     },
     "required": [
      "width",
      "height",
      "scale"
     ]
    }
   },
   "required": [
    "ok",
    "settled",
    "waited_ms",
    "timings"
   ]
  },
  "annotations": {
   "title": "Computer action",
   "readOnlyHint": false,
   "destructiveHint": true,
   "idempotentHint": false,
   "openWorldHint": true
  }
 },
 {
  "name": "act",
  "title": "Act and see",
  "description": "Performs a list of actions in one go, waits for the screen to settle, optionally waits until something appears or goes, and returns a screenshot: act, wait and look in one call. Each action is one of two shapes (see the items' schemas). Computer actions at coordinates: {\"type\":\"click\",\"x\":..,\"y\":..,\"button\":\"left\"}, double_click, drag, keypress, move, scroll, type, wait. Inputs by target: {\"type\":\"click\",\"text\":\"OK\"} (a UI element's name or words on the screen), {\"type\":\"click\",\"ref\":\"e12\"} (an element from elements), {\"type\":\"click\",\"template\":\"saved-icon\"}, {\"type\":\"text\",\"text\":\"hello\"} (types hello), {\"type\":\"key\",\"code\":\"Enter\"}, {\"type\":\"keys\",\"codes\":[\"ControlLeft\",\"KeyS\"]}, {\"type\":\"scroll\",\"x\":..,\"y\":..,\"dy\":3}. Do not mix the two shapes in one call. Targeted inputs report where they landed in hits; a target that is not found fails with the nearest candidates. Coordinates are in the last screenshot's pixels. until.met says plainly whether the awaited state was reached; until.timed_out that it was not.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "sid": {
     "type": "string",
     "minLength": 1,
     "description": "The session id from open_session."
    },
    "actions": {
     "type": "array",
     "minItems": 1,
     "maxItems": 200,
     "description": "The actions, done in order; all of one shape.",
     "items": {
      "oneOf": [
       {
        "type": "object",
        "title": "Computer action (coordinates)",
        "description": "An action at coordinates, as OpenAI's computer tool writes it. Positions are points in the last screenshot's pixels.",
        "properties": {
         "type": {
          "type": "string",
          "enum": [
           "click",
           "double_click",
           "drag",
           "keypress",
           "move",
           "screenshot",
           "scroll",
           "type",
           "wait"
          ],
          "description": "click, double_click, drag (along path), keypress (keys together), move (the pointer), screenshot (nothing), scroll (at x, y), type (text), wait (duration)."
         },
         "x": {
          "type": "number",
          "description": "Where: x of the point (click, double_click, move, scroll)."
         },
         "y": {
          "type": "number",
          "description": "Where: y of the point."
         },
         "button": {
          "type": "string",
          "enum": [
           "left",
           "right",
           "wheel",
           "middle",
           "back",
           "forward"
          ],
          "description": "click: which button (default left)."
         },
         "path": {
          "type": "array",
          "minItems": 2,
          "maxItems": 1000,
          "description": "drag: the points to press at, move through and let go at.",
          "items": {
           "type": "object",
           "properties": {
            "x": {
             "type": "number",
             "description": "Point x."
            },
            "y": {
             "type": "number",
             "description": "Point y."
            }
           },
           "required": [
            "x",
            "y"
           ],
           "additionalProperties": false
          }
         },
         "keys": {
          "type": "array",
          "minItems": 1,
          "maxItems": 10,
          "items": {
           "type": "string",
           "minLength": 1
          },
          "description": "keypress: key names pressed together, e.g. [\"CTRL\", \"S\"]; click, move, scroll: modifier keys held meanwhile."
         },
         "scroll_x": {
          "type": "number",
          "description": "scroll: horizontal amount in pixels (100 per wheel notch; negative: left)."
         },
         "scroll_y": {
          "type": "number",
          "description": "scroll: vertical amount in pixels (100 per wheel notch; negative: up)."
         },
         "text": {
          "type": "string",
          "minLength": 1,
          "description": "type: the text to type."
         },
         "duration": {
          "type": "number",
          "minimum": 0,
          "maximum": 100,
          "description": "wait: seconds (default 1)."
         }
        },
        "required": [
         "type"
        ],
        "additionalProperties": false,
        "allOf": [
         {
          "if": {
           "required": [
            "text"
           ]
          },
          "then": {
           "properties": {
            "type": {
             "const": "type"
            }
           }
          },
          "description": "text goes with type \"type\" only (to click a target by its name, use {\"type\":\"click\",\"text\":...} without x, y or a button name)"
         }
        ]
       },
       {
        "type": "object",
        "title": "Input by target",
        "description": "One of this program's own inputs. A click can aim at a target instead of a point: a UI element by its name (text), a stored template (template) or an element's reference from elements (ref); where it landed is reported in hits.",
        "properties": {
         "type": {
          "type": "string",
          "enum": [
           "click",
           "dblclick",
           "down",
           "up",
           "scroll",
           "key",
           "keys",
           "text",
           "cad"
          ],
          "description": "click or dblclick (at a target or at x, y), down/up (a button pressed or let go), scroll (dx, dy notches at x, y), key (one key by code), keys (a chord of codes), text (type text), cad (Ctrl+Alt+Del)."
         },
         "text": {
          "type": "string",
          "minLength": 1,
          "description": "type text: the text to type. click, dblclick, down, up: the target's name (a UI element's name, else words on the screen); not text to type."
         },
         "template": {
          "type": "string",
          "minLength": 1,
          "description": "click, dblclick: the name of a stored template to click on."
         },
         "ref": {
          "type": "string",
          "pattern": "^e[0-9]+$",
          "description": "click, dblclick: an element's reference from elements (e.g. \"e12\")."
         },
         "exact": {
          "type": "boolean",
          "description": "With text: whole names and words only."
         },
         "threshold": {
          "type": "number",
          "minimum": 0.01,
          "maximum": 1,
          "description": "The least similarity that counts as found: for a template (default 0.9) or a name (default 0.8)."
         },
         "x": {
          "type": "number",
          "description": "Point x, when no target is given (the centre of where to act)."
         },
         "y": {
          "type": "number",
          "description": "Point y, when no target is given."
         },
         "button": {
          "type": "integer",
          "minimum": 0,
          "maximum": 4,
          "description": "0 left (default), 1 middle, 2 right, 3 back, 4 forward."
         },
         "dx": {
          "type": "number",
          "description": "scroll: horizontal wheel notches (negative: left)."
         },
         "dy": {
          "type": "number",
          "description": "scroll: vertical wheel notches (negative: up)."
         },
         "code": {
          "type": "string",
          "minLength": 1,
          "description": "key: a key code or name such as Enter, Escape, KeyA, ArrowDown, F5; unknown names are refused."
         },
         "codes": {
          "type": "array",
          "minItems": 1,
          "maxItems": 10,
          "items": {
           "type": "string",
           "minLength": 1
          },
          "description": "keys: codes pressed together in this order and let go in reverse, e.g. [\"ControlLeft\", \"KeyS\"]."
         },
         "delay_ms": {
          "type": "integer",
          "minimum": 0,
          "maximum": 60000,
          "description": "A pause after this input, in milliseconds."
         }
        },
        "required": [
         "type"
        ],
        "additionalProperties": false,
        "allOf": [
         {
          "if": {
           "properties": {
            "type": {
             "const": "click"
            }
           },
           "required": [
            "type"
           ]
          },
          "then": {
           "anyOf": [
            {
             "required": [
              "text"
             ]
            },
            {
             "required": [
              "template"
             ]
            },
            {
             "required": [
              "ref"
             ]
            },
            {
             "required": [
              "button"
             ]
            },
            {
             "required": [
              "delay_ms"
             ]
            }
           ]
          },
          "description": "a click of this shape needs a target: text, template or ref (a click at x, y is {\"type\":\"click\",\"x\":..,\"y\":..})"
         },
         {
          "if": {
           "properties": {
            "type": {
             "const": "scroll"
            }
           },
           "required": [
            "type"
           ]
          },
          "then": {
           "anyOf": [
            {
             "required": [
              "dx"
             ]
            },
            {
             "required": [
              "dy"
             ]
            }
           ]
          },
          "description": "a scroll of this shape needs dx or dy in notches (or use scroll_x, scroll_y in pixels with x and y)"
         }
        ]
       }
      ]
     }
    },
    "settle_ms": {
     "type": "integer",
     "minimum": 0,
     "maximum": 60000,
     "description": "How long the screen must stay still to count as settled (default 600)."
    },
    "timeout_ms": {
     "type": "integer",
     "minimum": 0,
     "maximum": 600000,
     "description": "Longest wait for the screen to settle (default 15000)."
    },
    "until": {
     "type": "object",
     "description": "After the actions, wait for this: a text (UI element names first, then the screen's text), an element name only, or a stored template; with gone, wait for it to go away.",
     "properties": {
      "text": {
       "type": "string",
       "minLength": 1,
       "description": "A text to wait for: a UI element's name, else words on the screen."
      },
      "element": {
       "type": "string",
       "minLength": 1,
       "description": "A UI element's name to wait for (elements only, no recognition)."
      },
      "template": {
       "type": "string",
       "minLength": 1,
       "description": "The name of a stored template to wait for in the pixels."
      },
      "threshold": {
       "type": "number",
       "minimum": 0.01,
       "maximum": 1,
       "description": "Template only: the least similarity (0.01..1) that counts as found; default 0.9. Lower it for a picture that changes a little (antialiasing, highlight)."
      },
      "gone": {
       "type": "boolean",
       "description": "Wait for the target to go away instead."
      },
      "exact": {
       "type": "boolean",
       "description": "Whole names and words only."
      },
      "timeout_ms": {
       "type": "integer",
       "minimum": 0,
       "maximum": 600000,
       "description": "Longest wait in milliseconds (default 15000)."
      }
     },
     "additionalProperties": false
    },
    "screenshot": {
     "type": "boolean",
     "default": true,
     "description": "Return a screenshot at the end (default true)."
    }
   },
   "required": [
    "sid",
    "actions"
   ],
   "additionalProperties": false
  },
  "outputSchema": {
   "type": "object",
   "properties": {
    "settled": {
     "type": "boolean",
     "description": "The screen stayed still for settle_ms after the actions."
    },
    "waited_ms": {
     "type": "integer",
     "description": "How long the call took."
    },
    "hits": {
     "type": "array",
     "items": {
      "type": "object",
      "description": "Where a targeted input landed: the centre of the target, in the last screenshot's pixels.",
      "properties": {
       "i": {
        "type": "integer",
        "description": "The index of the action."
       },
       "via": {
        "type": "string",
        "enum": [
         "struct",
         "pixel",
         "text",
         "ref"
        ],
        "description": "Which layer found it: struct (UI element name), pixel (template), text (recognised words), ref (an element's reference)."
       },
       "score": {
        "type": "number",
        "description": "How alike, 0..1."
       },
       "x": {
        "type": "integer",
        "description": "Centre x (where the pointer went)."
       },
       "y": {
        "type": "integer",
        "description": "Centre y."
       },
       "matched": {
        "type": "string",
        "description": "struct: the element's name."
       },
       "src": {
        "type": "string",
        "description": "struct: which source on the device reported the element."
       }
      },
      "required": [
       "i",
       "via",
       "score",
       "x",
       "y"
      ]
     },
     "description": "Where each targeted input landed."
    },
    "until": {
     "type": "object",
     "description": "The outcome of until.",
     "properties": {
      "$use": "wait_outcome"
     },
     "required": [
      "met",
      "timed_out",
      "waited_ms"
     ]
    },
    "timings": {
     "type": "object",
     "description": "Where the time went, in milliseconds per stage (send, settle, locate, until, screenshot, total ...).",
     "additionalProperties": {
      "type": "number"
     }
    },
    "screenshot": {
     "type": "object",
     "description": "The picture sent with the answer (an image block beside this text): its size in its own pixels and its scale.",
     "properties": {
      "$use": "picture_properties"
     },
     "required": [
      "width",
      "height",
      "scale"
     ]
    }
   },
   "required": [
    "settled",
    "waited_ms",
    "timings"
   ]
  },
  "annotations": {
   "title": "Act and see",
   "readOnlyHint": false,
   "destructiveHint": true,
   "idempotentHint": false,
   "openWorldHint": true
  }
 },
 {
  "name": "find",
  "title": "Find a target",
  "description": "Looks for a target on every layer at once and reports each layer's best candidate with its centre: the UI elements by name (struct), a stored template in the pixels (pixel) and the screen's text read by recognition (text). Use it to learn where something is, or why an act could not find it. Positions are centres, in the last screenshot's pixels.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "sid": {
     "type": "string",
     "minLength": 1,
     "description": "The session id from open_session."
    },
    "text": {
     "type": "string",
     "minLength": 1,
     "description": "An element name or a text on the screen."
    },
    "template": {
     "type": "string",
     "minLength": 1,
     "description": "The name of a stored template (see save_template)."
    },
    "threshold": {
     "type": "number",
     "minimum": 0.01,
     "maximum": 1,
     "description": "Template only: the least similarity (0.01..1) that counts as found; default 0.9. Lower it for a picture that changes a little (antialiasing, highlight)."
    },
    "exact": {
     "type": "boolean",
     "description": "Whole names and words only."
    }
   },
   "required": [
    "sid"
   ],
   "additionalProperties": false
  },
  "outputSchema": {
   "type": "object",
   "properties": {
    "layers": {
     "type": "array",
     "items": {
      "type": "object",
      "description": "One layer's answer.",
      "properties": {
       "layer": {
        "type": "string",
        "enum": [
         "struct",
         "pixel",
         "text"
        ],
        "description": "struct: UI element names; pixel: a stored template; text: the screen's text by recognition."
       },
       "found": {
        "type": "boolean",
        "description": "The layer found the target."
       },
       "x": {
        "type": "integer",
        "description": "Centre x of the best candidate, in the last screenshot's pixels (left out when 0)."
       },
       "y": {
        "type": "integer",
        "description": "Centre y of the best candidate (left out when 0)."
       },
       "score": {
        "type": "number",
        "description": "How alike the best candidate is, 0..1."
       },
       "took_ms": {
        "type": "integer",
        "description": "How long the layer took."
       },
       "note": {
        "type": "string",
        "description": "Why the layer did not find it."
       },
       "extra": {
        "type": "object",
        "description": "struct: elements (count), matched, role, src; text: words (count)."
       }
      },
      "required": [
       "layer",
       "found",
       "score",
       "took_ms"
      ]
     },
     "description": "Each layer's answer, in the order struct, pixel, text."
    },
    "agreement": {
     "type": "array",
     "items": {
      "type": "object",
      "description": "Two layers that both found the target and how far apart their positions are.",
      "properties": {
       "a": {
        "type": "string",
        "description": "One layer."
       },
       "b": {
        "type": "string",
        "description": "The other layer."
       },
       "dx": {
        "type": "integer",
        "description": "Horizontal distance between their centres, in the last screenshot's pixels."
       },
       "dy": {
        "type": "integer",
        "description": "Vertical distance."
       }
      },
      "required": [
       "a",
       "b",
       "dx",
       "dy"
      ]
     },
     "description": "For each two layers that both found the target: how far apart their positions are (small distances mean they agree on the same thing)."
    }
   },
   "required": [
    "layers"
   ]
  },
  "annotations": {
   "title": "Find a target",
   "readOnlyHint": true,
   "destructiveHint": false,
   "idempotentHint": true,
   "openWorldHint": true
  }
 },
 {
  "name": "elements",
  "title": "List UI elements",
  "description": "Lists the device's UI elements (buttons, fields, labels, ...) with a reference (ref), name, role, value, box (top-left corner and size) in the last screenshot's pixels, and their states (enabled, focus, selected, checked). A ref stays the same while the element does and can be clicked with act ({\"type\":\"click\",\"ref\":\"e12\"}). Faster and more reliable than reading the screen when the device reports its elements.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "sid": {
     "type": "string",
     "minLength": 1,
     "description": "The session id from open_session."
    },
    "all": {
     "type": "boolean",
     "description": "Also elements that are not visible or not interactive."
    }
   },
   "required": [
    "sid"
   ],
   "additionalProperties": false
  },
  "outputSchema": {
   "type": "object",
   "properties": {
    "count": {
     "type": "integer",
     "description": "How many elements."
    },
    "items": {
     "type": [
      "array",
      "null"
     ],
     "items": {
      "type": "object",
      "description": "One UI element. x, y are its top-left corner, w, h its size, in the last screenshot's pixels; click its centre (x + w/2, y + h/2) or use its ref as a target.",
      "properties": {
       "ref": {
        "type": "string",
        "description": "A reference that stays the same while the element does (same role, name and place); usable as a target of act ({\"type\":\"click\",\"ref\":\"e12\"})."
       },
       "name": {
        "type": "string",
        "description": "Its accessible name or label."
       },
       "role": {
        "type": "string",
        "description": "Its role in one vocabulary for every platform (button, text, textbox, checkbox, ...)."
       },
       "raw_role": {
        "type": "string",
        "description": "The role as the device reported it (e.g. android.widget.Button)."
       },
       "value": {
        "type": "string",
        "description": "Its value (the text of a field); only when not empty."
       },
       "$use": "box_properties",
       "enabled": {
        "type": "boolean",
        "description": "It takes input."
       },
       "focus": {
        "type": "boolean",
        "description": "It has the keyboard focus; only when true."
       },
       "selected": {
        "type": "boolean",
        "description": "It is selected; only where the device reports it."
       },
       "checked": {
        "type": "boolean",
        "description": "It is checked; only where the device reports it."
       },
       "src": {
        "type": "string",
        "description": "Which source on the device reported it."
       }
      },
      "required": [
       "name",
       "role",
       "x",
       "y",
       "w",
       "h",
       "enabled"
      ]
     },
     "description": "The elements."
    },
    "sources": {
     "type": [
      "array",
      "null"
     ],
     "items": {
      "type": "string"
     },
     "description": "Which sources on the device answered."
    },
    "notes": {
     "type": [
      "array",
      "null"
     ],
     "items": {
      "type": "string"
     },
     "description": "What the device said about sources that did not answer."
    },
    "took_ms": {
     "type": "integer",
     "description": "How long the device took."
    }
   },
   "required": [
    "count"
   ]
  },
  "annotations": {
   "title": "List UI elements",
   "readOnlyHint": true,
   "destructiveHint": false,
   "idempotentHint": true,
   "openWorldHint": true
  }
 },
 {
  "name": "read_text",
  "title": "Read the screen's text",
  "description": "Reads the text on the screen (or in a region of it) by text recognition. By default answers lines of text with their boxes (top-left corner and size) in the last screenshot's pixels, leaving out words read with low confidence; with words, every word with its box, centre and confidence.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "sid": {
     "type": "string",
     "minLength": 1,
     "description": "The session id from open_session."
    },
    "region": {
     "type": "object",
     "description": "Only this rectangle (top-left corner and size), in the last screenshot's pixels.",
     "properties": {
      "$use": "region_properties"
     },
     "required": [
      "x",
      "y",
      "w",
      "h"
     ],
     "additionalProperties": false
    },
    "words": {
     "type": "boolean",
     "default": false,
     "description": "Answer every word with its box and confidence instead of lines (larger)."
    }
   },
   "required": [
    "sid"
   ],
   "additionalProperties": false
  },
  "outputSchema": {
   "type": "object",
   "properties": {
    "text": {
     "type": "string",
     "description": "All the text kept, lines separated by newlines (words: joined by spaces)."
    },
    "count": {
     "type": "integer",
     "description": "How many words it holds."
    },
    "lines": {
     "type": "array",
     "items": {
      "type": "object",
      "description": "One line of text: its box (top-left corner x, y and size w, h) in the last screenshot's pixels.",
      "properties": {
       "text": {
        "type": "string",
        "description": "The line's words, joined by spaces."
       },
       "$use": "box_properties"
      },
      "required": [
       "text",
       "x",
       "y",
       "w",
       "h"
      ]
     },
     "description": "Lines, top to bottom (the default form)."
    },
    "dropped": {
     "type": "integer",
     "description": "Words left out for low confidence or as noise (the default form)."
    },
    "words": {
     "type": [
      "array",
      "null"
     ],
     "items": {
      "type": "object",
      "description": "One recognised word: box (top-left corner x, y and size w, h) and centre (cx, cy), in the last screenshot's pixels.",
      "properties": {
       "text": {
        "type": "string",
        "description": "The word."
       },
       "$use": "box_properties",
       "cx": {
        "type": "integer",
        "description": "Centre x."
       },
       "cy": {
        "type": "integer",
        "description": "Centre y."
       },
       "conf": {
        "type": "number",
        "description": "Confidence 0..100, or -1 when the engine gives none."
       }
      },
      "required": [
       "text",
       "x",
       "y",
       "w",
       "h"
      ]
     },
     "description": "Every word (with words: true)."
    }
   },
   "required": [
    "text",
    "count"
   ]
  },
  "annotations": {
   "title": "Read the screen's text",
   "readOnlyHint": true,
   "destructiveHint": false,
   "idempotentHint": true,
   "openWorldHint": true
  }
 },
 {
  "name": "wait_for",
  "title": "Wait for a text or picture",
  "description": "Waits until a text or a stored template is on the screen (or, with gone, until it is not) instead of sleeping. A text is looked for among the UI element names first (milliseconds), then in the screen's text by recognition. Answers met (the awaited state was reached), timed_out (it was not, within timeout_ms), waited_ms and where the target is (its centre, in the last screenshot's pixels); a wait for a text that timed out names the nearest candidates on the screen.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "sid": {
     "type": "string",
     "minLength": 1,
     "description": "The session id from open_session."
    },
    "text": {
     "type": "string",
     "minLength": 1,
     "description": "A text to wait for: a UI element's name, else words on the screen."
    },
    "template": {
     "type": "string",
     "minLength": 1,
     "description": "The name of a stored template to wait for in the pixels."
    },
    "threshold": {
     "type": "number",
     "minimum": 0.01,
     "maximum": 1,
     "description": "Template only: the least similarity (0.01..1) that counts as found; default 0.9. Lower it for a picture that changes a little (antialiasing, highlight)."
    },
    "gone": {
     "type": "boolean",
     "description": "Wait for the target to go away."
    },
    "exact": {
     "type": "boolean",
     "description": "Whole names and words only."
    },
    "timeout_ms": {
     "type": "integer",
     "minimum": 0,
     "maximum": 600000,
     "description": "Longest wait (default 15000)."
    }
   },
   "required": [
    "sid"
   ],
   "additionalProperties": false
  },
  "outputSchema": {
   "type": "object",
   "properties": {
    "$use": "wait_outcome"
   },
   "required": [
    "met",
    "timed_out",
    "waited_ms"
   ]
  },
  "annotations": {
   "title": "Wait for a text or picture",
   "readOnlyHint": true,
   "destructiveHint": false,
   "idempotentHint": true,
   "openWorldHint": true
  }
 },
 {
  "name": "clipboard_get",
  "title": "Read the clipboard",
  "description": "Returns the text on the device's clipboard.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "sid": {
     "type": "string",
     "minLength": 1,
     "description": "The session id from open_session."
    }
   },
   "required": [
    "sid"
   ],
   "additionalProperties": false
  },
  "outputSchema": {
   "type": "object",
   "properties": {
    "text": {
     "type": "string",
     "description": "The clipboard's text."
    }
   },
   "required": [
    "text"
   ]
  },
  "annotations": {
   "title": "Read the clipboard",
   "readOnlyHint": true,
   "destructiveHint": false,
   "idempotentHint": true,
   "openWorldHint": true
  }
 },
 {
  "name": "clipboard_set",
  "title": "Set the clipboard",
  "description": "Puts a text on the device's clipboard (paste it there with the device's paste keys).",
  "inputSchema": {
   "type": "object",
   "properties": {
    "sid": {
     "type": "string",
     "minLength": 1,
     "description": "The session id from open_session."
    },
    "text": {
     "type": "string",
     "description": "The text to put on the clipboard."
    }
   },
   "required": [
    "sid",
    "text"
   ],
   "additionalProperties": false
  },
  "outputSchema": {
   "type": "object",
   "properties": {
    "ok": {
     "type": "boolean",
     "description": "The device took the text."
    }
   },
   "required": [
    "ok"
   ]
  },
  "annotations": {
   "title": "Set the clipboard",
   "readOnlyHint": false,
   "destructiveHint": true,
   "idempotentHint": true,
   "openWorldHint": true
  }
 },
 {
  "name": "save_template",
  "title": "Save a template",
  "description": "Cuts a rectangle out of the current screen and stores it as a named template, so that act, find and wait_for can look for that picture later (an icon without a name, for example). The rectangle (top-left corner x, y and size w, h) is in the last screenshot's pixels; the answer gives the template's size in device pixels.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "sid": {
     "type": "string",
     "minLength": 1,
     "description": "The session id from open_session."
    },
    "name": {
     "type": "string",
     "minLength": 1,
     "maxLength": 64,
     "pattern": "^[A-Za-z0-9._-]+$",
     "description": "The template's name: letters, digits, dot, dash and underscore."
    },
    "x": {
     "type": "integer",
     "minimum": 0,
     "description": "Left edge of the rectangle (top-left corner x)."
    },
    "y": {
     "type": "integer",
     "minimum": 0,
     "description": "Top edge of the rectangle (top-left corner y)."
    },
    "w": {
     "type": "integer",
     "minimum": 1,
     "description": "Width of the rectangle."
    },
    "h": {
     "type": "integer",
     "minimum": 1,
     "description": "Height of the rectangle."
    }
   },
   "required": [
    "sid",
    "name",
    "x",
    "y",
    "w",
    "h"
   ],
   "additionalProperties": false
  },
  "outputSchema": {
   "type": "object",
   "properties": {
    "name": {
     "type": "string",
     "description": "The stored name."
    },
    "w": {
     "type": "integer",
     "description": "Width in device pixels."
    },
    "h": {
     "type": "integer",
     "description": "Height in device pixels."
    }
   },
   "required": [
    "name",
    "w",
    "h"
   ]
  },
  "annotations": {
   "title": "Save a template",
   "readOnlyHint": false,
   "destructiveHint": false,
   "idempotentHint": true,
   "openWorldHint": false
  }
 },
 {
  "name": "set_display",
  "title": "Change the display",
  "description": "Changes which monitor the device shows (a monitor id, or \"all\") and the frames per second and picture quality it sends. After a monitor change, take a new screenshot before sending coordinates.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "sid": {
     "type": "string",
     "minLength": 1,
     "description": "The session id from open_session."
    },
    "monitor": {
     "type": [
      "string",
      "integer"
     ],
     "description": "A monitor id from open_session's monitors, or \"all\"."
    },
    "fps": {
     "type": "integer",
     "minimum": 1,
     "maximum": 120,
     "description": "Frames per second the device should send at most."
    },
    "quality": {
     "type": "integer",
     "minimum": 1,
     "maximum": 100,
     "description": "JPEG quality the device should use."
    }
   },
   "required": [
    "sid"
   ],
   "additionalProperties": false
  },
  "outputSchema": {
   "type": "object",
   "properties": {
    "ok": {
     "type": "boolean",
     "description": "The change was made."
    }
   },
   "required": [
    "ok"
   ]
  },
  "annotations": {
   "title": "Change the display",
   "readOnlyHint": false,
   "destructiveHint": false,
   "idempotentHint": true,
   "openWorldHint": true
  }
 }
])JSON";

// The table with each {"$use": "name"} replaced by the shared part of that name.
Json expandShared(Json node, const Json& shared) {
  if (node.is_object()) {
    auto use = node.find("$use");
    if (use != node.end()) {
      // The members written beside "$use" keep their places; the shared part stands where
      // "$use" does.
      Json out = Json::object();
      for (auto& [k, v] : node.items()) {
        if (k != "$use") {
          out[k] = std::move(v);
          continue;
        }
        for (const auto& [sk, sv] : shared.at(v.get<std::string>()).items()) out[sk] = sv;
      }
      return expandShared(std::move(out), shared);
    }
    for (auto& [k, v] : node.items()) v = expandShared(std::move(v), shared);
  } else if (node.is_array()) {
    for (auto& v : node) v = expandShared(std::move(v), shared);
  }
  return node;
}

// A failed call answers {"error", "code", ...} as its structured result: each output schema
// takes that shape beside its own, so that clients which check results against it accept both.
Json withFailureShape(Json table) {
  for (auto& t : table) {
    auto out = t.find("outputSchema");
    if (out == t.end()) continue;
    Json& s = *out;
    Json required = s.contains("required") ? s["required"] : Json::array();
    s.erase("required");
    Json& props = s["properties"];
    props["error"] = Json::object({{"type", "string"},
                                   {"description", "Only when the call failed: what happened and what to do next, the error's "
                                                   "stable name and the program's message."}});
    props["code"] = Json::object({{"type", "string"}, {"description", "Only when the call failed: the error's stable name."}});
    if (!props.contains("candidates"))
      props["candidates"] = Json::object({{"type", "array"},
                                          {"items", Json::object({{"type", "object"}})},
                                          {"description", "Only when a target was not found: the nearest candidates."}});
    Json ok = Json::object({{"required", std::move(required)}});
    Json failed = Json::object({{"required", Json::array({"error", "code"})}});
    s["anyOf"] = Json::array({std::move(ok), std::move(failed)});
  }
  return table;
}

}  // namespace

const Json& toolDefinitions() {
  static const Json table = withFailureShape(expandShared(Json::parse(kTable), Json::parse(kShared)));
  return table;
}

}  // namespace orvik::mcp
