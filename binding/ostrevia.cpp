// Module initialisation: registers the JavaScript classes on the exports object.
#include <nan.h>

namespace __node_ostrevia__ {

NAN_MODULE_INIT(Init) {
  (void)target;
}

NODE_MODULE(ostrevia, Init)

}  // namespace __node_ostrevia__
