"""The local web pages of the browser tasks and the logger their forms post to.

Everything is served from one loopback listener on a port the system picks. The logger keeps
every form submission (method, path, fields) so that a checker reads what the server really
received, never what the page showed. Bodies and the number of kept requests are bounded.
"""
import html
import http.server
import threading
import urllib.parse

MAX_BODY = 64 * 1024
MAX_KEPT = 100

STYLE = """<style>
body{font-family:DejaVu Sans,sans-serif;font-size:18px;margin:40px}
label{display:inline-block;min-width:140px} p{margin:14px 0}
input,select,button{font-size:18px} .error{color:#b00020;font-weight:bold}
table{border-collapse:collapse} td,th{border:1px solid #888;padding:6px 18px}
</style>"""

COLOURS = ["Red", "Green", "Blue", "Yellow", "Purple"]

ITEMS = [("Anchor bolt", "4.75"), ("Brass hinge", "12.40"), ("Copper wire", "7.15"),
         ("Drill bit", "3.90"), ("Elbow joint", "9.65"), ("Flat washer", "0.85"),
         ("Gate latch", "15.20"), ("Hex nut", "0.45")]


def form_page(action, title, error="", values=None):
    v = values or {}
    opts = "".join('<option%s>%s</option>' % (" selected" if v.get("colour") == c else "", c)
                   for c in [""] + COLOURS)
    err = '<p class="error" role="alert">%s</p>' % html.escape(error) if error else ""
    checked = " checked" if v.get("agree") else ""
    return f"""<!doctype html><html><head><meta charset="utf-8"><title>{title}</title>{STYLE}</head>
<body><h1>{title}</h1>{err}
<form method="post" action="{action}">
<p><label for="name">Name</label><input id="name" name="name" value="{html.escape(v.get('name',''))}"></p>
<p><label for="quantity">Quantity</label><input id="quantity" name="quantity" type="number" value="{html.escape(v.get('quantity',''))}"></p>
<p><label for="price">Unit price</label><input id="price" name="price" value="{html.escape(v.get('price',''))}"></p>
<p><label for="colour">Colour</label><select id="colour" name="colour">{opts}</select></p>
<p><input id="agree" name="agree" type="checkbox" value="yes"{checked}><label for="agree">I agree to the terms</label></p>
<p><button type="submit">Submit order</button></p>
</form></body></html>"""


def table_page():
    rows = "".join(f"<tr><td>{n}</td><td>{p}</td></tr>" for n, p in ITEMS)
    return f"""<!doctype html><html><head><meta charset="utf-8"><title>Price list</title>{STYLE}</head>
<body><h1>Price list</h1><table><tr><th>Item</th><th>Price</th></tr>{rows}</table>
<p><a href="/form">Open the order form</a></p></body></html>"""


def blank_page():
    return f"""<!doctype html><html><head><meta charset="utf-8"><title>Start</title>{STYLE}</head>
<body><h1>Start page</h1></body></html>"""


class Pages:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        pages = self

        class Handler(http.server.BaseHTTPRequestHandler):
            timeout = 10

            def log_message(self, *a):
                pass

            def send_page(self, body, code=200):
                data = body.encode()
                self.send_response(code)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                path = urllib.parse.urlsplit(self.path).path
                if path == "/form":
                    self.send_page(form_page("/submit", "Order form"))
                elif path == "/strict":
                    self.send_page(form_page("/submit-strict", "Careful order form"))
                elif path == "/table":
                    self.send_page(table_page())
                elif path in ("/", "/blank"):
                    self.send_page(blank_page())
                else:
                    self.send_page("not found", 404)

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                if n < 0 or n > MAX_BODY:
                    self.send_page("too large", 413)
                    return
                body = self.rfile.read(n).decode("utf-8", "replace")
                fields = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
                path = urllib.parse.urlsplit(self.path).path
                with pages.lock:
                    pages.requests.append({"method": "POST", "path": path, "form": fields})
                    del pages.requests[:-MAX_KEPT]
                if path == "/submit-strict":
                    q = fields.get("quantity", "")
                    if not q.isdigit() or not 1 <= int(q) <= 99:
                        self.send_page(form_page("/submit-strict", "Careful order form",
                                                 "Quantity must be a whole number from 1 to 99",
                                                 fields), 422)
                        return
                self.send_page(f"""<!doctype html><html><head><meta charset="utf-8">
<title>Received</title>{STYLE}</head><body><h1>Order received</h1></body></html>""")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def reset(self):
        with self.lock:
            self.requests.clear()

    def last(self):
        with self.lock:
            return dict(self.requests[-1]) if self.requests else None

    def close(self):
        self.server.shutdown()
