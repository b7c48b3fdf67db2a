namespace orvik::app { int placeholder_ = 0; }
