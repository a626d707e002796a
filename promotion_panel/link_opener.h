#pragma once

#include <QUrl>

#include <functional>

namespace vessaro {

// Shows a page in the user's web browser and returns without waiting for it.
using LinkOpener = std::function<void(const QUrl &)>;

} // namespace vessaro
