#pragma once

#include <QList>
#include <QQuickItem>
#include <QString>

namespace velto::test {

// The first item named `name` in the tree under `item` (the item itself included), depth first.
inline QQuickItem *findIn(QQuickItem *item, const QString &name) {
    if (item->objectName() == name) return item;
    for (QQuickItem *child : item->childItems())
        if (QQuickItem *found = findIn(child, name)) return found;
    return nullptr;
}

// Every item named `name` under `item`, in tree order.
inline void findAll(QQuickItem *item, const QString &name, QList<QQuickItem *> &out) {
    if (item->objectName() == name) out << item;
    for (QQuickItem *child : item->childItems()) findAll(child, name, out);
}

}  // namespace velto::test
