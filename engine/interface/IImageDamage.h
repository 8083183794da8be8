#pragma once

#include "foundation/base/Export.h"
#include "foundation/base/String.h"

namespace Pelto {

// What a still image's last picture request found wrong with the file while
// still delivering a picture: a file cut short, whose missing rows come out
// grey, or data the decoder had to pass over. A file too damaged for any
// picture fails the request instead. Hosts reach it with
// image.cast<IImageDamage>() and can tell the user that the picture is not
// whole. Slot order is part of the host interface.
class PELTO_API IImageDamage {
public:
    virtual ~IImageDamage();

    // One line naming the file and the damage; empty when the last
    // loadFrame or loadProxyFrame read the file whole (or none ran yet).
    virtual Kolm::String lastLoadDamage() = 0;
};

}  // namespace Pelto
