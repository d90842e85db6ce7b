/*
 * Builds and searches access trees. find walks a node and then its children depth-first for an id.
 * node assembles a node from its parts. role_name and action_name give each role and action a
 * fixed lowercase name. semantic_action_bindings flattens a tree into the elements that carry both
 * an id and actions, in depth-first order.
 */
#include "kivo/ui/a11y.h"

namespace kivo::ui::a11y {

// The node itself is checked before its children, so when ids repeat, the first match in preorder
// wins.
const AccessNode* AccessNode::find(std::string_view wanted) const {
  if (id == wanted) return this;
  for (const auto& child : children) {
    if (const AccessNode* hit = child.find(wanted)) return hit;
  }
  return nullptr;
}

AccessNode node(std::string id, Role role, std::string label, std::vector<SemanticActionKind> actions) {
  AccessNode n;
  n.id = std::move(id);
  n.role = role;
  n.label = std::move(label);
  n.actions = std::move(actions);
  return n;
}

std::string_view role_name(Role role) {
  switch (role) {
    case Role::Window: return "window";
    case Role::Group: return "group";
    case Role::Heading: return "heading";
    case Role::List: return "list";
    case Role::ListItem: return "list-item";
    case Role::Button: return "button";
    case Role::ToggleButton: return "toggle-button";
    case Role::TextField: return "text-field";
    case Role::Text: return "text";
    case Role::Status: return "status";
    case Role::Image: return "image";
    case Role::Dialog: return "dialog";
    case Role::PageTabList: return "page-tab-list";
    case Role::PageTab: return "page-tab";
  }
  // Reached only for a value outside the listed roles.
  return "group";
}

std::string_view action_name(SemanticActionKind kind) {
  switch (kind) {
    case SemanticActionKind::Primary: return "primary";
    case SemanticActionKind::Focus: return "focus";
    case SemanticActionKind::Toggle: return "toggle";
    case SemanticActionKind::SetValue: return "set-value";
    case SemanticActionKind::ScrollIntoView: return "scroll";
  }
  return "primary";
}

}  // namespace kivo::ui::a11y

namespace kivo::ui::widget {
namespace {

void collect(const a11y::AccessNode& node, std::vector<SemanticActionBinding>& out) {
  // A node without an id or without actions is skipped, but its children are still visited.
  if (!node.actions.empty() && !node.id.empty()) out.push_back({node.id, node.actions});
  for (const auto& child : node.children) collect(child, out);
}

}  // namespace

std::vector<SemanticActionBinding> semantic_action_bindings(const a11y::AccessNode& root) {
  std::vector<SemanticActionBinding> out;
  collect(root, out);
  return out;
}

}  // namespace kivo::ui::widget
