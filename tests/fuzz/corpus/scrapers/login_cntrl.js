(function () {
    'use strict';
    var itcServiceKey = 'b2be50b22fbc282797e1c5c893a911930afb1b6c5bcc89fabb97d0e8dbb7badd';
    var itcServiceUrl = '/appleauth';
    angular.module('itc').controller('loginCntrl', function ($scope) {
        $scope.serviceKey = itcServiceKey;
    });
})();
