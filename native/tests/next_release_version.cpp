// The same program one release ahead: what the updater's system tests serve and install.
namespace tavro {

const char* package_version() { return "1.3.0"; }

}  // namespace tavro
