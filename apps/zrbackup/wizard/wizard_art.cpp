#include "wizard/wizard_art.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace ZRWIZ {
namespace {

// A shield with a circular arrow: data that is kept safe and comes back.
void DrawEmblem(QPainter& painter, const QRectF& box, const QColor& shield, const QColor& mark) {
    const qreal w = box.width(), h = box.height();
    QPainterPath path;
    path.moveTo(box.left() + w * 0.5, box.top());
    path.lineTo(box.right(), box.top() + h * 0.18);
    path.cubicTo(box.right(), box.top() + h * 0.62, box.left() + w * 0.78, box.top() + h * 0.86, box.left() + w * 0.5,
                 box.bottom());
    path.cubicTo(box.left() + w * 0.22, box.top() + h * 0.86, box.left(), box.top() + h * 0.62, box.left(),
                 box.top() + h * 0.18);
    path.closeSubpath();
    painter.setPen(Qt::NoPen);
    painter.setBrush(shield);
    painter.drawPath(path);

    const QRectF ring(box.left() + w * 0.27, box.top() + h * 0.24, w * 0.46, h * 0.46);
    painter.setPen(QPen(mark, w * 0.08, Qt::SolidLine, Qt::RoundCap));
    painter.setBrush(Qt::NoBrush);
    painter.drawArc(ring, 100 * 16, 290 * 16);
    // The arrow head at the arc's start.
    QPainterPath head;
    const QPointF tip(ring.center().x() - w * 0.02, ring.top());
    head.moveTo(tip + QPointF(w * 0.13, 0));
    head.lineTo(tip - QPointF(w * 0.03, h * 0.09));
    head.lineTo(tip - QPointF(w * 0.03, -h * 0.09));
    head.closeSubpath();
    painter.setPen(Qt::NoPen);
    painter.setBrush(mark);
    painter.drawPath(head);
}

}  // namespace

QPixmap WatermarkPixmap() {
    // As tall as the page above the buttons of the smallest wizard.
    QPixmap pixmap(164, 416);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient background(0, 0, 0, pixmap.height());
    background.setColorAt(0, QColor(0x0b, 0x4f, 0x8a));
    background.setColorAt(1, QColor(0x13, 0x8d, 0x90));
    painter.fillRect(pixmap.rect(), background);
    DrawEmblem(painter, QRectF(32, 40, 100, 120), QColor(255, 255, 255, 230), QColor(0x0b, 0x4f, 0x8a));
    return pixmap;
}

QPixmap LogoPixmap() {
    QPixmap pixmap(48, 48);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    DrawEmblem(painter, QRectF(6, 3, 36, 42), QColor(0x0b, 0x4f, 0x8a), Qt::white);
    return pixmap;
}

}  // namespace ZRWIZ
