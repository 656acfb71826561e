// Module initialisation: registers the JavaScript classes on the exports object.
#include <nan.h>

#include "Producer.h"

namespace __node_ostrevia__ {

NAN_MODULE_INIT(Init) { OstreviaProducer::Init(target); }

NODE_MODULE(ostrevia, Init)

}  // namespace __node_ostrevia__
