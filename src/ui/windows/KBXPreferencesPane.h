#pragma once

#include <QIcon>
#include <QString>

class QWidget;

// One pane of the preferences window: its view, identity and toolbar entry.
class KBXPreferencesPane {
public:
    virtual ~KBXPreferencesPane() = default;
    virtual QWidget *view() = 0;
    virtual QString identifier() const = 0;
    virtual QString toolbarItemLabel() const = 0;
    virtual QIcon toolbarItemImage() const = 0;
    // Whether the pane lets go (an edit in progress may refuse).
    virtual bool commitEditing() { return true; }
};
