// The wizard's pictures, drawn at run time: the tall picture beside the
// welcome and completion pages and the small one in the other pages' header.
#pragma once

#include <QPixmap>

namespace ZRWIZ {

QPixmap WatermarkPixmap();
QPixmap LogoPixmap();

}  // namespace ZRWIZ
