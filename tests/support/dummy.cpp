// Keeps the support library non-empty before any fixture exists.
namespace velmora::testing {
int SupportLibraryAnchor() { return 0; }
}  // namespace velmora::testing
