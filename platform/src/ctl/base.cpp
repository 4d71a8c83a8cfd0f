// The control side keeps its shared bits here.
namespace w32::ctl {
int control_side_linked = 1;
}
